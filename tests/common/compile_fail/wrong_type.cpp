// Must not compile: a wide text passed to %d.
#include "common/common.h"
void Probe() { DbgLog(u"value %d \r\n", u"text"); }
