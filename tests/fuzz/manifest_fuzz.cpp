// libFuzzer target: bytes as a release's manifest file could hold them. What the reader accepts,
// the writer writes back in a form the reader takes again, unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t furthest = 0;
  auto read = manifest::Manifest::parse(text, [&](size_t passed) {
    // The reader only ever moves on, and never past the text.
    if (passed < furthest || passed > size) std::abort();
    furthest = passed;
  });
  if (!read) return 0;
  std::string written = read->serialize();
  auto again = manifest::Manifest::parse(written);
  if (!again || again->serialize() != written) std::abort();
  return 0;
}
