// errno of the phone's C-library layer (CrtLib): one per image, as the image runs on one processor.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
extern int errno;
#ifdef __cplusplus
}
#endif
#define ENOMEM 12
#define EINVAL 22
#define EILSEQ 84
#define ERANGE 34
#define EOVERFLOW 75
