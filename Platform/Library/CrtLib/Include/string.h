// The string and memory functions of the phone's C-library layer (CrtLib).
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
// Declares the routines with C linkage, so that the memory calls the compiler emits by itself
// resolve to the same symbols as explicit ones.
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *A, const void *B, size_t Length);
void *memchr(const void *Buffer, int Value, size_t Length);
size_t strlen(const char *String);
// Reads no further than Limit bytes, so String may lack a terminator within them.
size_t strnlen(const char *String, size_t Limit);
int strcmp(const char *A, const char *B);
int strncmp(const char *A, const char *B, size_t Length);
char *strchr(const char *String, int Character);
char *strrchr(const char *String, int Character);
#ifdef __cplusplus
}
#endif
