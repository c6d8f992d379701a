#include "malloc_tuning.hpp"

#include <malloc.h>

namespace quillterm {

namespace {
constexpr int kMmapThreshold = 128 * 1024;
}  // namespace

void tune_malloc() {
  // Setting it at all is what turns the dynamic adjustment off (mallopt(3));
  // a failure leaves glibc's default behaviour, which is still correct.
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace quillterm
