// libFuzzer target: bytes as the packer's hash-cache file could hold them. What the reader
// accepts, the writer writes back in a form the reader takes again as the same cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hash_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hc = trovel::hash_cache;
  auto read = hc::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto again = hc::parse(hc::serialize(*read));
  if (!again || *again != *read) std::abort();
  return 0;
}
