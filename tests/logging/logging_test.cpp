// The logging pipeline with the writer running: line format, filter, stderr form, wipe.
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sys/environment.hpp"
#include "logging/commands/commands.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "logging/logging.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brivane_launcher_lib::settings";

// Set once by LoggingEnv::SetUp and empty before that, so the paths built from it are valid only
// inside tests.
fs::path g_home;

// Starts logging once for the whole program. The tests below therefore share one writer, one log
// file and one filter, and each has to cope with lines left by the earlier ones.
class LoggingEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/brv-logging-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_home = tmpl;
    sys::environment::set("HOME", g_home.string());
    // All three variables are settled before try_init, so neither colour nor a filter from the
    // caller's shell can change what the tests see.
    sys::environment::set("NO_COLOR", "1");
    sys::environment::unset("BRIVANE_LAUNCHER_LOG");
    auto g = logging::try_init();
    ASSERT_TRUE(g.has_value()) << g.error().chain();
    // Moved into a member so that the guard lives through all tests instead of ending with SetUp.
    guard_ = std::move(*g);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(g_home, ec);
  }

 private:
  logging::WriterGuard guard_;
};

// The initialiser runs before main, which registers the environment in time. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggingEnv);

// UTC, because the file names and the time stamps in the records both use the UTC date.
std::string today_utc() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

fs::path today_file() { return g_home / "Library/Logs/Brivane" / ("launcher.log." + today_utc()); }

std::vector<std::string> file_lines() {
  // Records pass through a running writer, so without the flush the newest ones might not be in
  // the file yet.
  EXPECT_TRUE(logging::flush());
  std::vector<std::string> lines;
  auto content = common::read_regular(today_file(), SIZE_MAX);
  // A missing file counts as no lines, which is the state right after a wipe.
  if (!content) return lines;
  size_t pos = 0;
  while (pos < content->size()) {
    size_t nl = content->find('\n', pos);
    // Text after the last newline still counts as a line.
    if (nl == std::string::npos) nl = content->size();
    lines.push_back(content->substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The last line of today's file that holds `needle`.
std::string last_line_with(std::string_view needle) {
  // Searching from the end finds the newest match, as older tests may have left similar lines in
  // the same file.
  auto lines = file_lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->find(needle) != std::string::npos) return *it;
  // Empty means not found, and the filter tests use that to show that a record was dropped.
  return {};
}

TEST(LogLine, ExactFormatWithTypedFields) {
  nlohmann::ordered_json obj = {{"b", 1}, {"a", "x"}};
  nlohmann::json arr = nlohmann::json::array({1, "two"});
  // One field for each kind of value. The largest uint64 must not pass through a signed or
  // floating type, 2.0 must keep its ".0", and the ordered object must keep "b" before "a".
  logging::Logger{kTarget}.info("settings saved", {{"target", "settings"},
                                                   {"count", 3},
                                                   {"big", uint64_t{18446744073709551615ULL}},
                                                   {"neg", int64_t{-5}},
                                                   {"ratio", 0.25},
                                                   {"whole", 2.0},
                                                   {"ok", true},
                                                   {"path", std::string("a\"b\n\x01")},
                                                   {"obj", obj},
                                                   {"arr", arr}});
  std::string line = last_line_with("settings saved");
  ASSERT_FALSE(line.empty());

  // The time varies, so its shape alone is matched, with six fraction digits. All that follows is
  // captured and compared exactly, including the order of the fields.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(line, m, std::regex(R"re(^\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"(.*)$)re")))
      << line;
  EXPECT_EQ(m[1].str().substr(0, 10), today_utc());
  EXPECT_EQ(m[2].str(), R"(,"level":"INFO","fields":{"message":"settings saved","target":"settings","count":3,)"
                        R"("big":18446744073709551615,"neg":-5,"ratio":0.25,"whole":2.0,"ok":true,)"
                        R"("path":"a\"b\n\u0001","obj":{"b":1,"a":"x"},"arr":[1,"two"]},)"
                        R"("target":"brivane_launcher_lib::settings"})");
  // Every line is one JSON object.
  EXPECT_TRUE(nlohmann::json::parse(line).is_object());
}

// The line without its time stamp.
std::string untimed(const std::string& line) {
  // The cut falls on the quote that closes the time stamp, which is why the expected text further
  // down begins with a quote and a comma.
  size_t at = line.find("\",\"level\"");
  return at == std::string::npos ? line : line.substr(at);
}

TEST(LogLine, AModuleLoggerWritesTheSpelledOutRecord) {
  // The second argument is the area, which the logger writes as the first field, "target". Each
  // pair of calls below must give the same record by both routes.
  constexpr logging::Logger game_log{"brivane_launcher_lib::game::launch", "game"};
  constexpr logging::Logger plain{"brivane_launcher_lib::game::launch"};
  game_log.warn("logger record", {{"pid", 7}, {"ok", true}});
  plain.warn("spelled record", {{"target", "game"}, {"pid", 7}, {"ok", true}});
  // for_area puts "settings" in place of "game" for this call, while the outer target stays.
  game_log.for_area("settings").info("logger record");
  plain.info("spelled record", {{"target", "settings"}});
  plain.error("logger record", {{"pid", 7}});
  plain.error("spelled record", {{"pid", 7}});

  std::vector<std::string> written, spelled;
  // Both lists keep file order, so entry i of one belongs to entry i of the other.
  for (const auto& line : file_lines()) {
    if (line.find("\"logger record\"") != std::string::npos) written.push_back(untimed(line));
    if (line.find("\"spelled record\"") != std::string::npos) spelled.push_back(untimed(line));
  }
  ASSERT_EQ(written.size(), 3u);
  ASSERT_EQ(spelled.size(), 3u);
  for (size_t i = 0; i < written.size(); ++i) {
    std::string expected = spelled[i];
    // Both messages are 14 characters long. After the swap any remaining difference lies in the
    // level, the fields or the target.
    expected.replace(expected.find("spelled record"), 14, "logger record");
    EXPECT_EQ(written[i], expected);
  }
  EXPECT_EQ(written[0], R"(","level":"WARN","fields":{"message":"logger record","target":"game","pid":7,"ok":true},)"
                        R"("target":"brivane_launcher_lib::game::launch"})");
}

TEST(LogLine, LevelsAndIllFormedText) {
  // The byte ff can never occur in UTF-8. The byte c3 opens a two-byte sequence that "(" cannot
  // continue, so c3 alone is replaced and the bracket survives.
  logging::Logger{"brivane_launcher_lib::game"}.warn("bad \xff bytes", {{"v", std::string_view("\xc3(")}});
  logging::Logger{"brivane_launcher_lib::game"}.error("an error");
  std::string warn = last_line_with("bad ");
  EXPECT_NE(warn.find("\"level\":\"WARN\",\"fields\":{\"message\":\"bad \uFFFD bytes\",\"v\":\"\uFFFD(\"}"),
            std::string::npos)
      << warn;
  EXPECT_NE(last_line_with("an error").find(R"("level":"ERROR")"), std::string::npos);
}

TEST(Filter, DefaultIsInfoAndTargetsRefineIt) {
  ASSERT_TRUE(logging::set_level("info").has_value());
  EXPECT_TRUE(logging::enabled(logging::Level::Info, "brivane_launcher_lib"));
  EXPECT_FALSE(logging::enabled(logging::Level::Debug, "brivane_launcher_lib"));

  ASSERT_EQ(logging::set_level("warn,brivane_launcher_lib::game=debug").value(),
            "warn,brivane_launcher_lib::game=debug");
  EXPECT_TRUE(logging::enabled(logging::Level::Debug, "brivane_launcher_lib::game::commands"));
  EXPECT_FALSE(logging::enabled(logging::Level::Trace, "brivane_launcher_lib::game"));
  // "gamelink" merely begins with "game". A directive covers its target and what follows "::", so
  // this one falls back to the default warn.
  EXPECT_FALSE(logging::enabled(logging::Level::Info, "brivane_launcher_lib::gamelink"));
  EXPECT_TRUE(logging::enabled(logging::Level::Warn, "brivane_launcher_lib::gamelink"));

  // Filtering has to happen in the logger as well, not just in enabled(): the first line must be
  // absent from the file and the second present.
  logging::Logger{"brivane_launcher_lib::settings"}.debug("dropped debug line");
  logging::Logger{"brivane_launcher_lib::game"}.debug("kept debug line");
  EXPECT_TRUE(last_line_with("dropped debug line").empty());
  EXPECT_FALSE(last_line_with("kept debug line").empty());

  ASSERT_TRUE(logging::set_level("off").has_value());
  EXPECT_FALSE(logging::enabled(logging::Level::Error, "x"));
  // The filter outlives the test, so it is put back for those that follow.
  ASSERT_TRUE(logging::set_level("info").has_value());
}

TEST(LogSetLevel, AnswersTheTexts) {
  ASSERT_TRUE(logging::set_level("info").has_value());
  auto r = logging::log_set_level("  debug ");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The answer is the trimmed text, and the same text goes into new_filter of the record.
  EXPECT_EQ(*r, "debug");
  EXPECT_TRUE(logging::enabled(logging::Level::Debug, "brivane_launcher_lib"));
  std::string line = last_line_with("log level updated");
  EXPECT_NE(line.find(R"("fields":{"message":"log level updated","target":"settings","new_filter":"debug"},)"
                      R"("target":"brivane_launcher_lib::commands"})"),
            std::string::npos)
      << line;

  EXPECT_EQ(logging::log_set_level("").error(), "empty level");
  EXPECT_EQ(logging::log_set_level(" \t ").error(), "empty level");

  auto bad = logging::log_set_level(" verbose ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid filter `verbose`: ")) << bad.error();
  // Some reason must follow the prefix, whose exact wording is left open.
  EXPECT_GT(bad.error().size(), std::string("invalid filter `verbose`: ").size());
  EXPECT_TRUE(logging::log_set_level("brivane_launcher_lib=loud")
                  .error()
                  .starts_with("invalid filter `brivane_launcher_lib=loud`: "));
  // The old filter stays in force.
  EXPECT_TRUE(logging::enabled(logging::Level::Debug, "brivane_launcher_lib"));

  // A filter that hides INFO hides its own "log level updated" line.
  ASSERT_EQ(logging::log_set_level("error").value(), "error");
  EXPECT_EQ(last_line_with("new_filter\":\"error"), "");
  ASSERT_TRUE(logging::set_level("info").has_value());
}

TEST(Stderr, CompactLineWithoutColourUnderNoColor) {
  fs::path capture = g_home / "stderr.txt";
  // Keeps the real stderr so that it can be put back. It is restored straight after the call, so
  // the line must have reached descriptor 2 before info() returns.
  int saved = ::dup(2);
  int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  // The newline in the message has to come out as a backslash and an "n". Written raw, it would
  // make "fake line" look like a separate entry.
  logging::Logger{"brivane_launcher_lib::game"}.info("status sent\nfake line",
                                                     {{"state", "ready"}, {"n", 4}, {"ok", false}});
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  auto text = common::read_regular(capture, SIZE_MAX);
  ASSERT_TRUE(text.has_value());
  std::smatch m;
  std::string s = *text;
  EXPECT_TRUE(std::regex_match(
      s, m,
      std::regex(
          R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO brivane_launcher_lib::game: status sent\\nfake line state="ready" n=4 ok=false\n$)")))
      << s;
}

TEST(Wipe, WriterStartsANewFileAfterTheWipe) {
  logging::Logger{kTarget}.info("before wipe");
  // Makes sure that today's file exists, so the wipe has at least one file to count.
  ASSERT_FALSE(last_line_with("before wipe").empty());

  auto wiped = logging::log_wipe();
  ASSERT_TRUE(wiped.has_value());
  EXPECT_GE(wiped->get<uint32_t>(), 1u);
  EXPECT_FALSE(fs::exists(today_file()));
  EXPECT_EQ(logging::log_recent({}).value(), nlohmann::ordered_json::array());

  logging::Logger{kTarget}.info("after wipe", {{"target", "settings"}});
  // One line shows that the writer opened a fresh file. Had it kept the deleted one open, the
  // record would have gone where no path leads and this list would be empty.
  auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after wipe"), std::string::npos);
  auto recent = logging::log_recent({}).value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["msg"], "after wipe");
  EXPECT_EQ(recent[0]["src"], "settings");
}

TEST(Redact, DeepValuesEndInAMarker) {
  nlohmann::json v = "leaf@example.org";
  // Each round wraps the value in one more array, so the text ends up 200 levels down.
  for (int i = 0; i < 200; ++i) v = nlohmann::json::array({std::move(v)});
  nlohmann::json r = logging::redact_value(std::move(v));
  int depth = 0;
  const nlohmann::json* at = &r;
  while (at->is_array()) {
    at = &(*at)[0];
    ++depth;
  }
  // The outer 64 arrays survive and the marker stands in place of the 65th, so the address further
  // down is gone with it.
  EXPECT_EQ(depth, 64);
  EXPECT_EQ(*at, "***nested too deep***");
  // A sensitive key replaces its whole value, here an array, with a single marker.
  EXPECT_EQ(logging::redact_value({{"a", {{"token", {1, 2}}}}}).dump(), R"({"a":{"token":"***redacted***"}})");
}

TEST(Webview, EntryIsRedactedAndReadBack) {
  // "Warn" is not matched without regard to case: the record comes back as info below, while the
  // lower-case "warn" keeps its level.
  auto payload = logging::read_webview_log_payload(
      {{"level", "Warn"}, {"message", "page hello"}, {"fields", {{"email", "a"}, {"n", 1}, {"who", "me@x.org"}}}});
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  ASSERT_TRUE(logging::log_from_webview(*payload).has_value());
  ASSERT_TRUE(logging::log_from_webview({"warn", "page warn", nullptr}).has_value());
  ASSERT_TRUE(logging::flush());

  // The limit of 2 picks out the two records just written, older first, whatever earlier tests
  // have logged.
  auto recent = logging::log_recent({2, std::nullopt}).value();
  ASSERT_EQ(recent.size(), 2u);
  // The time is copied from the record because it cannot be known beforehand. The fields object is
  // stored as one JSON text, hence the escaped quotes. "email" is hidden because of its key, "who"
  // because its value looks like an address.
  EXPECT_EQ(recent[0].dump(),
            R"({"t":)" + recent[0]["t"].dump() +
                R"(,"level":"info","src":"webview","msg":"page hello",)"
                R"("fields":{"fields":"{\"email\":\"***redacted***\",\"n\":1,\"who\":\"***redacted***\"}"}})");
  EXPECT_EQ(recent[1]["level"], "warn");
  // Absent fields are stored too, as the text "null".
  EXPECT_EQ(recent[1]["fields"], nlohmann::ordered_json({{"fields", "null"}}));
  EXPECT_NE(last_line_with("page warn").find(R"("target":"brivane_launcher_lib::commands"})"), std::string::npos);
}

}  // namespace
