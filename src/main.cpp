/*
 * Tunes the allocator before anything else runs, then hands the arguments to the program's entry,
 * whose result becomes the exit code.
 */
#include "lib/front/entry.hpp"
#include "utils/memory.hpp"

int main(int argc, char** argv) {
  velto::utils::tune_allocator_for_sample_blocks();
  return velto::app::process_entry(argc, argv);
}
