// The header-only libstdc++ pieces that image code uses (<type_traits>, <limits>) ask the C library for its
// version through this header; the phone's build has no C library underneath them.
#pragma once
#define __GLIBC_PREREQ(Major, Minor) 0
