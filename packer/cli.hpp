// trovel's command line and run flow: nine long options, the three stages in order, the
// progress lines and the exit status (0 done or help, 1 a stage failed, 2 usage error).
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "common/error.hpp"

namespace trovel::cli {

namespace fs = std::filesystem;

// The parsed command line, in the order of the help page.
struct Args {
  fs::path shared;
  fs::path windows_overlay;
  fs::path macos_overlay;
  fs::path output;
  std::string version;
  std::string chunk_store_base;
  fs::path sign_key;
  std::optional<fs::path> upstream_store;
  std::optional<fs::path> hash_cache;
};

// The outcome of parsing: the arguments to run with, or the status to end with at once
// (0 after printing the help page on `out`, 2 after printing a usage error on `err`).
struct Parsed {
  std::optional<Args> args;
  int exit_code = 0;
};

// "-h"/"--help" prints the help page even when required options are missing, unless an
// argument before it is not acceptable. The usage line shows the program's file name.
Parsed parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Collects the sources, packs them and writes the signed manifest, printing one progress line
// per stage on standard error.
common::Status run(const Args& args);

// "Error: {message}", then, when the error has causes, a blank line, "Caused by:" and the
// causes (indented by four spaces when there is one, numbered from 0 when there are several).
// Ends with a line feed.
std::string error_report(const common::Error& error);

// The program: parse, run, report; returns the exit status.
int main(int argc, const char* const* argv);

}  // namespace trovel::cli
