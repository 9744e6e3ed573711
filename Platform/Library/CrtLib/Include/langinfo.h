// Locale information of the phone's C-library layer (CrtLib): the C locale's, whose character set is ASCII.
#pragma once
typedef int nl_item;
#define CODESET 14
#ifdef __cplusplus
extern "C" {
#endif
char *nl_langinfo(nl_item Item);
#ifdef __cplusplus
}
#endif
