// The embedded pages: every file of the pages folder, stored Brotli-compressed in the program
// and decoded when the webview asks for it.
//
// The table itself is generated at build time (pagegen) into a library of its own, so the
// launcher links the real pages and the window tests may link pages of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/config.hpp"

namespace shell::pages {

struct Entry {
  std::string_view path;            // "/index.html": below the pages folder, leading "/"
  std::span<const uint8_t> stored;  // a plain Brotli stream
  size_t decoded_size = 0;
  // For an HTML page, the policy sources of its inline scripts ("'sha256-...'").
  std::span<const std::string_view> script_hashes;
};

// The generated table, sorted by path.
std::span<const Entry> embedded();

// The entry of an exact path (case-sensitive), or null.
const Entry* find(std::span<const Entry> table, std::string_view path);

// The decoded bytes of an entry.
common::Result<std::string> decode(const Entry& entry);

// The MIME type by file extension; "application/octet-stream" for an unknown one.
std::string_view mime_type(std::string_view path);
bool is_html(std::string_view path);

// One answer of the page server.
struct Page {
  std::string bytes;
  std::string mime;
  // The content-security policy, for an HTML page.
  std::optional<std::string> policy;
};

// Serves a request path ("/index.html"): the decoded file, its type and, for HTML, the
// configuration's policy with the page's own script hashes. A path outside the table is
// "not found: {path}".
common::Result<Page> serve(std::span<const Entry> table, const AppConfig& config, std::string_view path);

}  // namespace shell::pages
