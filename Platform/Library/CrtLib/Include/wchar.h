// Wide characters of the C locale (single-byte ASCII), from the phone's C-library layer (CrtLib).
#pragma once
#include <stddef.h>
typedef unsigned int wint_t;
typedef struct {
  unsigned int Count;
} mbstate_t;
#define WEOF ((wint_t)-1)
#ifdef __cplusplus
extern "C" {
#endif
wint_t btowc(int C);
int wctob(wint_t C);
size_t mbrtowc(wchar_t *Wide, const char *Bytes, size_t Length, mbstate_t *State);
size_t wcrtomb(char *Bytes, wchar_t Wide, mbstate_t *State);
int mbsinit(const mbstate_t *State);
#ifdef __cplusplus
}
#endif
