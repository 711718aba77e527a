/*
 * Turns a request path into a finished answer from the table of compressed files. serve looks the
 * path up with find, unpacks the entry with decode, takes the type from the extension and adds a
 * policy for HTML. Nothing is cached or changed between calls: each request decodes its file anew.
 */
#include "shell/pages/pages.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace shell::pages {

const Entry* find(std::span<const Entry> table, std::string_view path) {
  // The binary search needs a table sorted by path in plain byte order; in an unsorted one,
  // existing pages could be missed. It stops at the first path not less than the one sought, so
  // equality is still to be checked.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

common::Result<std::string> decode(const Entry& entry) {
  std::string out(entry.decoded_size, '\0');
  // Holds the room available going in and the number of bytes written coming out. A stream that is
  // too long fails for lack of room; one that is too short succeeds, and only the comparison of
  // sizes catches it.
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.decoded_size)
    return common::failf("embedded page {} is damaged (Brotli stream does not decode to {} bytes)", entry.path,
                         entry.decoded_size);
  return out;
}

std::string_view mime_type(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".css", "text/css"},
      {".webp", "image/webp"},   {".png", "image/png"},         {".woff2", "font/woff2"},    {".md", "text/markdown"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}, {".ico", "image/x-icon"},    {".txt", "text/plain"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension. The
  // comparison below is case-sensitive, so ".HTML" counts as unknown.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot);
  for (const Type& t : kTypes)
    if (t.ext == ext) return t.mime;
  return "application/octet-stream";
}

bool is_html(std::string_view path) { return mime_type(path) == "text/html"; }

common::Result<Page> serve(std::span<const Entry> table, const AppConfig& config, std::string_view path) {
  const Entry* entry = find(table, path);
  if (!entry) return common::failf("not found: {}", path);
  // A damaged entry returns its error from here, so no partly decoded page is sent.
  TRY(std::string bytes, decode(*entry));
  Page page{std::move(bytes), std::string(mime_type(path)), std::nullopt};
  if (is_html(path)) {
    // The hashes come from the table and are not computed from the decoded bytes, so they must
    // have been made from the same page text or its inline scripts will be blocked.
    std::vector<std::string> hashes(entry->script_hashes.begin(), entry->script_hashes.end());
    page.policy = policy_text(config, hashes);
  }
  return page;
}

}  // namespace shell::pages
