// Wide-character classes of the C locale, from the phone's C-library layer (CrtLib).
#pragma once
#include <wchar.h>
typedef unsigned long wctype_t;
#ifdef __cplusplus
extern "C" {
#endif
wctype_t wctype(const char *Name);
int iswctype(wint_t C, wctype_t Class);
int iswalnum(wint_t C);
int iswlower(wint_t C);
int iswupper(wint_t C);
int iswspace(wint_t C);
wint_t towlower(wint_t C);
wint_t towupper(wint_t C);
#ifdef __cplusplus
}
#endif
