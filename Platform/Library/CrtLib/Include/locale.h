// The phone's C-library layer (CrtLib) has only the C locale.
#pragma once
#define LC_ALL 6
#define LC_CTYPE 0
#define LC_COLLATE 3
