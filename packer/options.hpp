// The command line's values judged before any file of the build is read: a run that cannot
// end in an installable, signed release stops here, naming the option, its value and why,
// instead of after the whole pack.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "cli.hpp"
#include "common/error.hpp"
#include "hash_cache.hpp"
#include "manifest/signature.hpp"

namespace trovel::options {

namespace fs = std::filesystem;

// What the checks read that the later stages use.
struct Checked {
  manifest::SigningSeed seed;
  hash_cache::HashCache cache;  // empty without --hash-cache, or when its file does not exist yet
};

// Each option in the order of the help page; the first one that fails ends the check:
// - the three source roots: folders that can be listed;
// - --output: a folder, or a path whose nearest existing parent is a folder (it is made);
// - --version: usable in the manifest's file name (no "/", not too long for a name);
// - --chunk-store-base: an absolute http or https address, without query or fragment;
// - --sign-key: the key file (emit::load_sign_key_hex);
// - --upstream-store: a folder that can be listed;
// - --hash-cache: a readable cache file, or a path where one can be made.
common::Result<Checked> check(const cli::Args& args);

// Whether `base` is an absolute http or https address of printable ASCII with a host, and no
// query or fragment (the launcher appends each object's path to it).
bool is_store_address(std::string_view base);

}  // namespace trovel::options
