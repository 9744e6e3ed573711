// Character classes and case of the C locale, from the phone's C-library layer (CrtLib).
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int isalpha(int C);
int isdigit(int C);
int isalnum(int C);
int isupper(int C);
int islower(int C);
int isspace(int C);
int isblank(int C);
int iscntrl(int C);
int isprint(int C);
int isgraph(int C);
int ispunct(int C);
int isxdigit(int C);
int toupper(int C);
int tolower(int C);
#ifdef __cplusplus
}
#endif
