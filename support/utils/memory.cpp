/*
 * Sets glibc's mmap and trim thresholds explicitly, which also turns off their dynamic adjustment.
 */
#include "utils/memory.hpp"

#include <malloc.h>

namespace velto::utils {

void tune_allocator_for_sample_blocks() {
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

}  // namespace velto::utils
