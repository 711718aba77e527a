// Inline scripts of an HTML page, as the page's policy must admit them: the text of every
// <script> element without a "src" attribute, with line ends normalised the way the HTML
// parser does (CR LF and lone CR become LF) before it is hashed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell::pages {

std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-" + base64 of the SHA-256 of `script` + "'".
std::string script_hash_source(std::string_view script);

}  // namespace shell::pages
