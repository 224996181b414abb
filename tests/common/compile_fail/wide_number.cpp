// Must not compile: a 64-bit number passed to %X. The device's varargs form reads 32 bits for
// each conversion, so every later argument of the line would be read out of step.
#include "common/common.h"
void Probe(const PARTINFO& info) { DbgLog(u"NumSectors\t\t==0x%X %s \r\n", info.snNumSectors, u"x"); }
