// trovel: packs a game build into the content store and writes the signed release manifest.
#include <malloc.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // File contents come and go in blocks of up to a few MiB: keep freed memory in the heap for
  // reuse instead of mapping and faulting in fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return trovel::cli::main(argc, argv);
}
