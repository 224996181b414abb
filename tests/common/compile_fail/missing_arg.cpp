// Must not compile: two conversions, one argument.
#include "common/common.h"
void Probe() { DbgLog(u"%d of %d \r\n", 1); }
