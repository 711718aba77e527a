// The URL opener: an address goes to the user's default browser or mail client, a folder to
// the file manager, through GIO (never a shell).
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace shell::opener {

// Opens an http, https, mailto or tel address, or an absolute folder path. Anything else is
// refused ("refused to open ..."). Any thread: the launch itself runs on the main loop.
common::Status open(std::string_view url_or_path);

}  // namespace shell::opener
