// trovel: packs a game build into the content store and writes the signed release manifest.
#include <malloc.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // File contents live in the packer's own mappings, not in the heap. What the heap holds are
  // records, many and small, and a few lists of them that each take megabytes: those are
  // mapped apart, so that a list let go goes back to the system at once instead of leaving a
  // hole in the heap that later records may not fit.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Records come and go all through the run: the heap's top is kept rather than handed back and
  // faulted in again each time it shrinks.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return trovel::cli::main(argc, argv);
}
