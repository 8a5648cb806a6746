/*
 * On glibc, raises malloc's mmap and trim thresholds to 128 MB; with any other C library it does
 * nothing.
 */
#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelo::platform {

void keep_picture_buffers_for_reuse() {
#if defined(__GLIBC__)
  constexpr int kBytes = 128 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kBytes);
  mallopt(M_TRIM_THRESHOLD, kBytes);
#endif
}

}  // namespace kelo::platform
