// The stack-protector guard of one image and its failure handler.
#include <Library/CpuLib.h>
#include <Library/StackCheckLib.h>

extern "C" {
// Seeded by the entry point before anything else runs; the compiler checks every protected frame against it.
UINTN __stack_chk_guard = 0x5AFE5EED0BADF00DULL;

// A smashed stack cannot be trusted to reach the orderly power-off: stop where we are.
[[noreturn]] VOID __stack_chk_fail(VOID) { CpuDeadLoop(); }
}
