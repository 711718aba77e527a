// Reading the log back, wiping it, opening its folder and the argument readers, over log
// folders made by hand (no writer running).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "sys/app_handle.hpp"
#include "sys/environment.hpp"
#include "logging/commands/commands.hpp"
#include "support/fake_app.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "logging/logging.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Gives each test its own HOME under /tmp. The commands take no folder argument and find the logs
// through HOME, so a test that writes into dir_ is writing where they will look.
class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brv-logcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    sys::environment::set("HOME", home_.string());
    dir_ = home_ / "Library/Logs/Brivane";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // A failed ASSERT in here marks the test as failed but returns only from this helper, so the
  // test body goes on.
  void write(const std::string& name, std::string_view content) {
    ASSERT_TRUE(common::write_in_place(dir_ / name, content).has_value());
  }
  // Builds a record the way the writer lays it out, with the area in fields.target. The texts are
  // pasted in unescaped, so they must not hold quotes or backslashes.
  static std::string line(const std::string& t, const std::string& msg,
                          const std::string& target = "brivane_launcher_lib::game") {
    return R"({"timestamp":")" + t + R"(","level":"INFO","fields":{"message":")" + msg +
           R"(","target":"game"},"target":")" + target + "\"}\n";
  }
  // Keeps just the message texts, in reply order, so that one comparison covers both which records
  // were chosen and how they are sorted.
  static std::vector<std::string> msgs(const commands::Reply& r) {
    std::vector<std::string> out;
    for (const auto& rec : r.value()) out.push_back(rec["msg"].get<std::string>());
    return out;
  }

  fs::path home_;
  fs::path dir_;
};

using V = std::vector<std::string>;

TEST_F(LogFolder, AfterAnswersOnlyLaterRecords) {
  write("launcher.log.2026-12-14", line("2026-12-14T10:00:00.000001Z", "one") +
                                       line("2026-12-14T10:00:00.000002Z", "two") +
                                       line("2026-12-14T10:00:00.000003Z", "three"));
  // The bound is exclusive: the record stamped .000002 is itself left out.
  EXPECT_EQ(msgs(logging::log_recent({std::nullopt, "2026-12-14T10:00:00.000002Z"})), V({"three"}));
  EXPECT_EQ(msgs(logging::log_recent({std::nullopt, "2026-12-14T10:00:00.000003Z"})), V{});
  // Times are compared as text. "2026-12-14T10" is a prefix of all three stamps and so sorts
  // before them, which lets a shortened time work as a bound.
  EXPECT_EQ(msgs(logging::log_recent({std::nullopt, "2026-12-14T10"})), V({"one", "two", "three"}));
  EXPECT_EQ(msgs(logging::log_recent({})), V({"one", "two", "three"}));
}

TEST_F(LogFolder, LimitRunsAcrossDatedFilesOldestFirst) {
  write("launcher.log.2026-12-13", line("2026-12-13T23:00:00.000000Z", "a1") +
                                       line("2026-12-13T23:00:01.000000Z", "a2") +
                                       line("2026-12-13T23:00:02.000000Z", "a3"));
  write("launcher.log.2026-12-14",
        line("2026-12-14T00:00:01.000000Z", "b1") + line("2026-12-14T00:00:02.000000Z", "b2"));
  write("launcher.log", line("2026-01-01T00:00:00.000000Z", "plain"));
  // This record has the latest time of all, so it would head every limited answer if files were
  // not chosen by name.
  write("other.txt", line("2027-01-01T00:00:00.000000Z", "not a log"));
  // A FIFO among the log files (no writer: opening it to read would wait) and a link to an
  // endless device are passed over at once.
  ASSERT_EQ(::mkfifo((dir_ / "launcher.log.2026-12-15").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "launcher.log.2026-12-12");

  // The limit counts back from the newest record: b2, b1, a3, a2. The answer is then given oldest
  // first, so the cut falls inside the older dated file.
  EXPECT_EQ(msgs(logging::log_recent({4, std::nullopt})), V({"a2", "a3", "b1", "b2"}));
  EXPECT_EQ(msgs(logging::log_recent({1, std::nullopt})), V({"b2"}));
  // A limit of 0 is raised to 1 and does not mean "nothing" or "no limit".
  EXPECT_EQ(msgs(logging::log_recent({0, std::nullopt})), V({"b2"}));
  // The plain "launcher.log" sorts first and so is read last.
  EXPECT_EQ(msgs(logging::log_recent({})), V({"plain", "a1", "a2", "a3", "b1", "b2"}));
  // The bound is the time of a2, which drops a1 and a2, and the January record in the plain file
  // too. The limit of 100 is not reached.
  EXPECT_EQ(msgs(logging::log_recent({100, "2026-12-13T23:00:01.000000Z"})), V({"a3", "b1", "b2"}));
}

TEST_F(LogFolder, LimitIsCappedAt50000) {
  std::string big;
  big.reserve(50'001 * 90);
  // One record more than the cap, so that an answer of 50,000 can come only from the cap and not
  // from running out of lines.
  for (int i = 0; i < 50'001; ++i)
    big += R"({"timestamp":"2026-12-14T00:00:00.000000Z","level":"INFO","fields":{"message":"m"},"target":"x"})"
           "\n";
  write("launcher.log.2026-12-14", big);
  EXPECT_EQ(logging::log_recent({60'000, std::nullopt}).value().size(), 50'000u);
  // Without a limit the answer holds at most 2000 records.
  EXPECT_EQ(logging::log_recent({}).value().size(), 2000u);
}

TEST_F(LogFolder, RecordShapesAndSkippedLines) {
  // Eleven lines, of which four yield no record: the plain text, the array, the empty line and T3,
  // whose invalid UTF-8 byte makes it unparsable. The carriage return after T2 does no harm, and
  // the last line counts although no newline ends it.
  std::string content =
      R"({"timestamp":"T1","level":"WARN","fields":{"message":"peer closed","target":"gamelink"},"target":"brivane_launcher_lib::gamelink::server"})"
      "\n"
      R"({"timestamp":"T2","level":"INFO","fields":{"message":"starting"},"target":"brivane_launcher_lib"})"
      "\r\n"
      "not json at all\n"
      "[1,2,3]\n"
      "\n"
      "{\"timestamp\":\"T3\",\"fields\":{\"message\":\"bad \xff byte\"}}\n"
      R"({"timestamp":"T4","target":"brivane_launcher_libx::y"})"
      "\n"
      R"({"timestamp":"T5","level":"","fields":{"message":7,"target":1,"z":1,"a":{"k":2}},"target":"hyper::client"})"
      "\n"
      R"({"timestamp":9,"level":"DEBUG","fields":"odd","target":"brivane_launcher_lib::game::commands"})"
      "\n"
      R"({"level":"ERROR"})"
      "\n"
      R"({"timestamp":"T6","fields":{"message":"last, no line end"},"target":"brivane_launcher_lib::"})";
  write("launcher.log.2026-12-14", content);
  auto r = logging::log_recent({});
  ASSERT_TRUE(r.has_value());
  // A text in fields.target becomes src. Otherwise src comes from the outer target:
  // "brivane_launcher_lib::game::commands" gives "game", a foreign target such as "hyper::client"
  // stays whole, and a missing one gives "launcher". A missing level reads as info, while an empty
  // one stays empty. In T5 message and target are not texts, so msg is empty, yet both are still
  // taken out of fields, and the remaining keys come out sorted.
  Json expected = Json::parse(R"([
    {"t":"T1","level":"warn","src":"gamelink","msg":"peer closed","fields":{}},
    {"t":"T2","level":"info","src":"launcher","msg":"starting","fields":{}},
    {"t":"T4","level":"info","src":"launcher","msg":"","fields":{}},
    {"t":"T5","level":"","src":"hyper::client","msg":"","fields":{"a":{"k":2},"z":1}},
    {"t":"","level":"debug","src":"game","msg":"","fields":"odd"},
    {"t":"","level":"error","src":"launcher","msg":"","fields":{}},
    {"t":"T6","level":"info","src":"","msg":"last, no line end","fields":{}}
  ])");
  // Json is the insertion-ordered type, so this comparison also fixes the order of the keys.
  EXPECT_EQ(*r, expected) << r->dump(1);
  // Skipped lines do not count toward the limit.
  EXPECT_EQ(logging::log_recent({5, std::nullopt}).value().size(), 5u);
  // A record without a text timestamp stops the reading when "after" is given.
  EXPECT_EQ(msgs(logging::log_recent({std::nullopt, "A"})), V({"last, no line end"}));
}

// A folder that does not exist is a normal state for both commands, not an error.
TEST_F(LogFolder, MissingFolderAnswersEmpty) {
  fs::remove_all(dir_);
  EXPECT_EQ(logging::log_recent({}).value(), Json::array());
  EXPECT_EQ(logging::log_wipe().value(), 0);
}

TEST_F(LogFolder, WipeDeletesLogFilesOnly) {
  write("launcher.log.2026-12-13", line("T", "x"));
  write("launcher.log.2026-12-14", line("T", "y"));
  write("launcher.log", "");
  write("keep.txt", "keep");
  // The name matches the log pattern, but this is a directory, so the wipe must neither delete nor
  // count it.
  fs::create_directory(dir_ / "launcher.log.folder");
  // The three dated and plain files count, the empty one included.
  EXPECT_EQ(logging::log_wipe().value(), 3);
  EXPECT_TRUE(fs::exists(dir_ / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / "launcher.log.folder"));
  EXPECT_FALSE(fs::exists(dir_ / "launcher.log.2026-12-14"));
  EXPECT_EQ(logging::log_recent({}).value(), Json::array());
}

using testing_support::FakeApp;

TEST_F(LogFolder, OpenFolderCreatesItAndAnswersTheOpenerError) {
  // Removes the parents as well, so the command has to create the whole path before it calls the
  // opener.
  fs::remove_all(home_ / "Library");
  FakeApp app;
  // Success is answered with a JSON null.
  EXPECT_EQ(logging::log_open_folder(app).value(), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(app.opened, V({dir_.string()}));
  // The folder exists by now, so the error can come only from the opener.
  app.fail_open = true;
  EXPECT_EQ(logging::log_open_folder(app).error(), "opening folder");
}

TEST(ArgReaders, LogRecentArgs) {
  // A null error marks input that must be accepted, and limit and after then hold the expected
  // values. In the refused cases these two are not looked at.
  struct Case {
    const char* json;
    std::optional<uint64_t> limit;
    std::optional<std::string> after;
    const char* error;
  } cases[] = {
      {R"({})", std::nullopt, std::nullopt, nullptr},
      {R"({"limit":null,"after":null,"other":1})", std::nullopt, std::nullopt, nullptr},
      {R"({"limit":5,"after":"2026"})", 5, "2026", nullptr},
      {R"([])", std::nullopt, std::nullopt, nullptr},
      {R"([7])", 7, std::nullopt, nullptr},
      {R"([null,"x"])", std::nullopt, "x", nullptr},
      {R"([1,"x",3])", {}, {}, "invalid length 3, expected at most 2 elements"},
      {R"({"limit":-1})", {}, {}, "field `limit`: invalid value: integer `-1`, expected an unsigned integer"},
      {R"({"limit":1.5})", {}, {}, "field `limit`: invalid type: floating point `1.5`, expected an unsigned integer"},
      {R"({"limit":"10"})", {}, {}, "field `limit`: invalid type: string \"10\", expected an unsigned integer"},
      {R"({"after":3})", {}, {}, "field `after`: invalid type: integer `3`, expected a string"},
      {R"("x")", {}, {}, "invalid type: string \"x\", expected struct LogRecentArgs"},
      {R"(null)", {}, {}, "invalid type: null, expected struct LogRecentArgs"},
  };
  // Arguments may come as an object or as an array in the order limit, after. A null, a missing
  // key and a short array all leave the value unset, and unknown keys are ignored, but a surplus
  // array element is refused.
  for (const auto& c : cases) {
    auto r = logging::read_log_recent_args(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
      EXPECT_EQ(r->limit, c.limit) << c.json;
      EXPECT_EQ(r->after, c.after) << c.json;
    }
  }
}

TEST(ArgReaders, WebviewLogPayload) {
  auto full = logging::read_webview_log_payload(
      Json::parse(R"({"level":"warn","message":"m","fields":{"a":[1]},"x":0})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->level, "warn");
  EXPECT_EQ(full->message, "m");
  EXPECT_EQ(full->fields, nlohmann::json::parse(R"({"a":[1]})"));
  // Empty texts are accepted, since only presence and type are checked. Absent fields read as
  // null.
  auto bare = logging::read_webview_log_payload(Json::parse(R"({"level":"","message":""})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->fields.is_null());
  // The array form is level, message, fields. Here fields is a bare number, which shows that any
  // JSON value passes through unchanged.
  auto arr = logging::read_webview_log_payload(Json::parse(R"(["error","boom",3])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->fields, 3);
  EXPECT_TRUE(logging::read_webview_log_payload(Json::parse(R"(["info","two only"])")).has_value());

  // Unlike the optional arguments of LogRecentArgs, level and message are required, and a null
  // message is a type error instead of counting as absent.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"message":"m"})", "missing field `level`"},
      {R"({"level":"info"})", "missing field `message`"},
      {R"({"level":1,"message":"m"})", "field `level`: invalid type: integer `1`, expected a string"},
      {R"({"level":"info","message":null})", "field `message`: invalid type: null, expected a string"},
      {R"(["info"])", "invalid length 1, expected 2 or 3 elements"},
      {R"(["info","m",null,4])", "invalid length 4, expected 2 or 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct WebviewLogPayload"},
  };
  for (const auto& b : bad) {
    auto r = logging::read_webview_log_payload(Json::parse(b.json));
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

}  // namespace
