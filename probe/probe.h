// The platform's file calls as the shell uses them, each tried once in a fresh folder "\probe"
// and its result written as one line: the same program on the simulator and on a real Win32
// (under Wine) must write the same lines.
#pragma once

// Writes each result line (no line end) through `line`.
void RunPlatformProbe(void (*line)(const char* text));
