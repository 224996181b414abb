// Must not compile: 8-bit text passed to %s of a wide line.
#include "common/common.h"
void Probe() { DbgLog(u"path %s \r\n", "narrow"); }
