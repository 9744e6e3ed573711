// Configuration of the POSIX regular-expression library (the one Debian ships as source in its gnulib package,
// the same engine as the host C library's) for the phone's build: single-threaded, no message catalogues,
// the C locale of CrtLib.
#pragma once
#include <stdbool.h>
#define GNULIB_REGEX_SINGLE_THREAD 1
#define HAVE_ISBLANK 1
#define HAVE_DECL_ISBLANK 1
#define HAVE_LANGINFO_CODESET 1
#define _GL_ATTRIBUTE_MALLOC __attribute__((__malloc__))
#define _GL_ATTRIBUTE_DEALLOC_FREE
#define _GL_ATTRIBUTE_PURE __attribute__((__pure__))
#define _GL_ATTRIBUTE_CONST __attribute__((__const__))
#define _GL_UNUSED __attribute__((__unused__))
#define _GL_ATTRIBUTE_FORMAT(Spec) __attribute__((__format__ Spec))
#define _GL_ATTRIBUTE_FALLTHROUGH __attribute__((__fallthrough__))
#define _GL_ATTRIBUTE_NODISCARD __attribute__((__warn_unused_result__))
#define _GL_ATTRIBUTE_MAYBE_UNUSED __attribute__((__unused__))
