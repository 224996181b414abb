// Must compile: the control case for the ones beside it.
#include "common/common.h"
void Probe() {
  const WCHAR path[MAX_PATH] = u"x";
  DbgLog(u"path %s %d %S %B \r\n", path, 1, "n", BYTE{1});
}
