// zlib's shared header for its file functions includes <fcntl.h>; those functions are not built for the
// phone, and the rest of zlib takes nothing from it.
#pragma once
