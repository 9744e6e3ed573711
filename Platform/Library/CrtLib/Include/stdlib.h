// Allocation over the boot-services pool, from the phone's C-library layer (CrtLib).
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
// Only the C locale, whose characters are single bytes.
#define MB_CUR_MAX 1

void *malloc(size_t Size);
void *calloc(size_t Count, size_t Size);
void *realloc(void *Buffer, size_t Size);
void free(void *Buffer);
unsigned long strtoul(const char *String, char **End, int Base);
__attribute__((noreturn)) void abort(void);
#ifdef __cplusplus
}
#endif
