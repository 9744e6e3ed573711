// The phone's C-library layer (CrtLib) has no streams; the dependencies include this header for its types.
#pragma once
#include <stddef.h>
#include <stdarg.h>
