// The code of the broken target images that the image check must refuse (see CMakeLists.txt): with
// KOR_BROKEN_IMPORT it calls a function that only an import from another image could supply.
#include <stdint.h>

#ifdef KOR_BROKEN_IMPORT
__declspec(dllimport) uint64_t HostFunction(void);
#else
static uint64_t HostFunction(void) { return 0; }
#endif

// A pointer in data: an image loaded anywhere needs a base relocation for it.
static void *volatile mSelf = (void *)&mSelf;

uint64_t _ModuleEntryPoint(void *ImageHandle, void *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return HostFunction() + (uint64_t)(uintptr_t)mSelf;
}
