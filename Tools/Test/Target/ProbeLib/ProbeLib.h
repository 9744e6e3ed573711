// The output of the target test applications: one line per call, "<image>: <text>", on the console where
// the firmware has one, else on the debug serial port, so that a run on the phone's firmware and one on the
// simulated phone print the same lines.
#pragma once
#include <Uefi.h>

VOID ProbePrint(CONST CHAR8 *Format, ...);
