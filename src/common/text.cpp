// Bounded wide text: lengths, copies and appends that never pass a buffer's end. Apart from
// the rest of common/ because the fuzz build leaves their loops without coverage hooks.
#include <string.h>

#include "common/common.h"

SIZE_T WLen(const WCHAR* s) {
  SIZE_T n = 0;
  while (s != NULL && s[n] != 0) ++n;
  return n;
}

bool WCopy(WCHAR* dst, SIZE_T cap, const WCHAR* src) {
  const SIZE_T n = WLen(src);
  if (dst == NULL || n + 1 > cap) return false;
  if (n != 0) memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
  return true;
}

bool WAppend(WCHAR* dst, SIZE_T cap, const WCHAR* src) {
  if (dst == NULL) return false;
  SIZE_T have = 0;
  while (have < cap && dst[have] != 0) ++have;
  if (have == cap) return false;  // not terminated inside its buffer
  return WCopy(dst + have, cap - have, src);
}
