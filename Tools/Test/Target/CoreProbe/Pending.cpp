// Cases still to come.
#include "CoreProbe.h"

VOID ImageCases(VOID) {}
VOID VolumeCases(VOID) {}
VOID MemoryCases(VOID) {}
