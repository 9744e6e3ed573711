// The system types that the dependencies' headers name, for the phone's C-library layer (CrtLib).
#pragma once
#include <stddef.h>
#include <stdint.h>
typedef int64_t ssize_t;
typedef int64_t off_t;
