/*
 * Runs the command-line parser on argument lists held in memory and checks the parsed options, the
 * exit code and the two output streams. Lists are made by adding to or taking from kRequired,
 * which the parser accepts as it stands; parse turns a list into an argv array and gathers what
 * comes back into an Outcome. A help request must exit with 0 and write to out alone, while a
 * usage error must exit with 2 and write to err alone. The text of error reports is checked apart
 * from any parsing.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli.hpp"

using namespace trovel;

namespace {

struct Outcome {
  cli::Parsed parsed;
  std::string out, err;
};

Outcome parse(std::vector<std::string> args) {
  // The program path goes in before the pointers are taken: an insert afterwards could move the
  // strings and leave argv dangling.
  args.insert(args.begin(), "/usr/local/bin/trovel");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  // No null pointer ends argv here, so the parser has to go by the count.
  auto parsed = cli::parse(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(parsed), out.str(), err.str()};
}

// Options and values alternate, and without() relies on that when it steps through the list in
// pairs.
const std::vector<std::string> kRequired = {"--shared",        "s",   "--windows-overlay",  "w",
                                            "--macos-overlay", "m",   "--output",           "o",
                                            "--version",       "1.0", "--chunk-store-base", "https://cdn/",
                                            "--sign-key",      "k"};

// Extras go after the base, so an option given here without a value really is the last argument.
std::vector<std::string> with(std::vector<std::string> extra, std::vector<std::string> base = kRequired) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

std::vector<std::string> without(const std::string& option) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kRequired.size(); i += 2)
    if (kRequired[i] != option) out.insert(out.end(), {kRequired[i], kRequired[i + 1]});
  return out;
}

}  // namespace

TEST(Cli, HelpPage) {
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--shared", "s", "-h"},
                           std::vector<std::string>{"--help", "--no-such-option"}}) {
    auto r = parse(args);
    EXPECT_FALSE(r.parsed.args);
    EXPECT_EQ(r.parsed.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(r.out.starts_with("Usage: trovel --shared <SHARED>")) << r.out;
    size_t at = 0;
    for (const char* o : {"--shared", "--windows-overlay", "--macos-overlay", "--output", "--version",
                          "--chunk-store-base", "--sign-key", "--upstream-store", "--hash-cache", "-h,--help"}) {
      // The newline and indent tie the match to the start of an option's own line, and searching
      // from the previous hit makes the order of the options part of the check.
      const size_t found = r.out.find(std::string("\n  ") + o, at);
      ASSERT_NE(found, std::string::npos) << o;
      at = found + 1;
    }
    EXPECT_NE(r.out.find("Windows overlay (Dofus.exe + \"Adobe AIR/\")"), std::string::npos);
    EXPECT_NE(r.out.find("Destination store (`<channel target>/store`): objects already there are not re-emitted. "
                         "Omit for a cold, self-contained pack"),
              std::string::npos);
  }
}

TEST(Cli, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "--help"},                      // an unacceptable argument before the help request
      with({"--version"}, without("--version")),  // last, with no value
      without("--sign-key"),
      with({"--output=o2"}),                     // given twice
      with({"--output="}, without("--output")),  // empty path
      with({"--hash-cache", ""}),
      with({"positional"}),
      with({"-V"}),
      with({"--version", "\xff"}, without("--version")),
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    EXPECT_FALSE(r.parsed.args);
    EXPECT_EQ(r.parsed.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("\nUsage: trovel "), std::string::npos) << r.err;
  }
}

TEST(Cli, AcceptedForms) {
  auto plain = parse(kRequired);
  ASSERT_TRUE(plain.parsed.args) << plain.err;
  const auto& a = *plain.parsed.args;
  EXPECT_EQ(a.shared, "s");
  EXPECT_EQ(a.chunk_store_base, "https://cdn/");
  EXPECT_FALSE(a.upstream_store);
  EXPECT_FALSE(a.hash_cache);

  // An empty version is accepted where an empty output path is not, and "-up" is taken as the
  // value of --upstream-store although it starts with a dash.
  auto eq = parse(with({"--version=", "--hash-cache=c.json", "--upstream-store", "-up"}, without("--version")));
  ASSERT_TRUE(eq.parsed.args) << eq.err;
  EXPECT_EQ(eq.parsed.args->version, "");
  EXPECT_EQ(*eq.parsed.args->hash_cache, "c.json");
  EXPECT_EQ(*eq.parsed.args->upstream_store, "-up");
}

TEST(Cli, ErrorReport) {
  EXPECT_EQ(cli::error_report(common::Error("sign key must be 32 bytes (64 hex chars)")),
            "Error: sign key must be 32 bytes (64 hex chars)\n");
  EXPECT_EQ(cli::error_report(common::Error("Odd number of digits").context("sign key is not valid hex")),
            "Error: sign key is not valid hex\n\nCaused by:\n    Odd number of digits\n");
  // The context added last is reported first. A single cause is printed bare, while two or more
  // are numbered from 0, ending at the root.
  common::Error e("root");
  e.context("middle");
  e.context("top");
  EXPECT_EQ(cli::error_report(e), "Error: top\n\nCaused by:\n    0: middle\n    1: root\n");
}
