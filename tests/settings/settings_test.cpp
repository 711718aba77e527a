// The settings record's reader, writer, merge and parser; the store; the environment effects.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sys/app_handle.hpp"
#include "sys/environment.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "settings/effects.hpp"
#include "settings/settings.hpp"
#include "settings/store.hpp"

namespace fs = std::filesystem;
using settings::Json;
using settings::LauncherSettings;

namespace {

// Follows the launcher settings from JSON text through the record and its file to environment
// variables. parse_strict and merge_value work on plain JSON, while from_json and to_json convert
// between JSON and the record; most reader tests spoil one member of the default record.
// SettingsStore holds a record that snapshot copies out and that replace changes only when the
// file could be written. The process environment is shared between tests, so defaults_json fixes
// the locale variables before it builds the record, and the tests of effects and file location
// reset what they changed.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/brv-settings-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, remove_all reports file system errors instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Turns a failed read into a marker text, so that a comparison in a test fails with a visible
// value.
std::string read(const fs::path& p) {
  auto r = common::read_regular(p, SIZE_MAX);
  return r ? *r : std::string("<missing>");
}

// By the POSIX rules LC_ALL and LC_MESSAGES outrank LANG, so both are removed to make the French
// LANG count on every machine.
Json defaults_json() {
  sys::environment::set("LANG", "fr_FR.UTF-8");
  sys::environment::unset("LC_ALL");
  sys::environment::unset("LC_MESSAGES");
  return settings::to_json(LauncherSettings::defaults());
}

}  // namespace

TEST(SettingsReader, AcceptsTheWrittenFormAndRoundTrips) {
  LauncherSettings s = LauncherSettings::defaults();
  s.game.install_location = "/games/x";
  // The port and the bandwidth take the largest values of u16 and u32. One more, 4294967296, is
  // refused for the bandwidth in the next test.
  s.network.proxy_port = 65535;
  s.network.bandwidth_mbps = 4294967295u;
  auto back = settings::from_json(settings::to_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(SettingsReader, RefusesBadMembersWithTheReadersMessage) {
  struct Case {
    const char* pointer;
    Json value;
    const char* message;  // a part of the message
  };
  // Whole numbers must also be written as integers: 1.0 and 1e3 are refused as floating point
  // although their values are whole. 1e3 goes through Json::parse to get the number type the
  // parser gives to an exponent.
  const Case cases[] = {
      {"/network/proxyPort", 70000, "invalid value: integer `70000`, expected u16"},
      {"/network/proxyPort", 1.0, "floating point"},
      {"/network/bandwidthMbps", -1, "invalid value: integer `-1`, expected u32"},
      {"/network/bandwidthMbps", 4294967296ull, "expected u32"},
      {"/network/bandwidthMbps", Json::parse("1e3"), "floating point"},
      {"/schemaVersion", "1", "invalid type: string \"1\", expected u32"},
      {"/general", nullptr, "invalid type: null, expected struct General"},
      {"/game/autoConnect", 5, "expected a string"},
      {"/game/installLocation", 5, "expected a string"},
      {"/logs/showDebug", "true", "expected a boolean"},
      {"/general/language", nullptr, "expected a string"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh defaults, so the planted member is the only possible cause of
    // the error. The pointer "/network/proxyPort" reaches j["network"]["proxyPort"].
    Json j = defaults_json();
    j[Json::json_pointer(c.pointer)] = c.value;
    auto r = settings::from_json(j);
    ASSERT_FALSE(r) << c.pointer;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.pointer << ": " << r.error().message();
  }
}

TEST(SettingsReader, MissingMembersAndOptionalInstallLocation) {
  Json j = defaults_json();
  // The reader fills in no default for an absent member: it names the field in an error. The
  // optional installLocation is the exception and may be left out of the object.
  j["game"].erase("launchArgs");
  auto r = settings::from_json(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `launchArgs`");

  j = defaults_json();
  j.erase("logs");
  EXPECT_EQ(settings::from_json(j).error().message(), "missing field `logs`");

  for (Json loc : {Json(nullptr), Json()}) {
    j = defaults_json();
    if (loc.is_null() && j["game"].contains("installLocation")) j["game"]["installLocation"] = nullptr;
    j["game"].erase("installLocation");
    auto ok = settings::from_json(j);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->game.install_location);
  }
  // Key case matters; unknown keys are ignored.
  j = defaults_json();
  j["general"]["Theme"] = "light";
  j["unknown"] = {1, 2};
  auto ok = settings::from_json(j);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->general.theme, "dark");
}

TEST(SettingsReader, ArrayFormNeedsEveryMember) {
  Json d = defaults_json();
  // In the array form members are matched by position, and the two forms may be mixed: here
  // objects and an array sit inside the outer array. The fourth value of the game array, "x",
  // becomes auto_connect.
  Json arr = Json::array(
      {1, d["general"], Json::array({nullptr, "", false, "x"}), d["updates"], d["network"], d["logs"]});
  auto r = settings::from_json(arr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->game.auto_connect, "x");
  // Removes the sixth element, the logs, so the outer array is one short.
  arr.erase(5);
  EXPECT_FALSE(settings::from_json(arr));
  // Position leaves no way to skip the optional install location. Without its leading null the
  // game array has three values instead of four and is refused, although the object form may omit
  // the same member.
  Json short_game = Json::array(
      {1, d["general"], Json::array({"", false, "x"}), d["updates"], d["network"], d["logs"]});
  EXPECT_FALSE(settings::from_json(short_game));
}

TEST(SettingsWriter, PrettyTextIsExact) {
  LauncherSettings s = LauncherSettings::defaults();
  s.general.language = "en";
  // Holds a backslash, a line feed and a control character. JSON allows none of them raw inside a
  // string, so each has to come out as an escape.
  s.game.install_location = "C:\\games\n\x01";
  std::string t = settings::to_pretty_text(s);
  EXPECT_TRUE(t.starts_with("{\n  \"schemaVersion\": 1,\n  \"general\": {\n    \"language\": \"en\",\n")) << t;
  EXPECT_NE(t.find("    \"installLocation\": \"C:\\\\games\\n\\u0001\",\n"), std::string::npos) << t;
  // The text ends at the closing brace, with no line feed after it.
  EXPECT_TRUE(t.ends_with("\n  },\n  \"logs\": {\n    \"showDebug\": false,\n    \"followTail\": true\n  }\n}")) << t;
  // An empty optional is written as null and the key stays in the text.
  s.game.install_location.reset();
  EXPECT_NE(settings::to_pretty_text(s).find("\"installLocation\": null,"), std::string::npos);
}

TEST(SettingsMerge, ObjectsMergeAndEverythingElseReplaces) {
  Json base = Json::parse(R"({"a":{"b":1,"c":[1,2]},"d":"x"})");
  // "a" is an object on both sides, so its "b" survives. The list [1,2] is replaced by [9], not
  // joined with it, and null is stored as a value; it does not delete the key as it would in a
  // JSON merge patch.
  settings::merge_value(base, Json::parse(R"({"a":{"c":[9],"e":null},"f":true})"));
  EXPECT_EQ(base, Json::parse(R"({"a":{"b":1,"c":[9],"e":null},"d":"x","f":true})"));
  // A patch that is not an object replaces the whole base, even when the base is an object.
  settings::merge_value(base, Json::array({1}));
  EXPECT_EQ(base, Json::array({1}));
}

TEST(SettingsParse, StrictText) {
  EXPECT_TRUE(settings::parse_strict("{}"));
  // The refused texts are an empty one, a trailing comma, a byte order mark before the value, and
  // two with something after a complete value.
  for (std::string bad : {std::string(""), std::string("{\"a\":1,}"), std::string("\xEF\xBB\xBF{}"),
                          std::string("{} x"), std::string("[1] [2]")})
    EXPECT_FALSE(settings::parse_strict(bad)) << bad;
  // The limit on nesting is 128 levels: 128 open brackets pass and 129 fail.
  EXPECT_TRUE(settings::parse_strict(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(settings::parse_strict(std::string(129, '[') + std::string(129, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(settings::parse_strict("[\"" + std::string(300, '[') + "\"]"));
}

TEST(SettingsLanguage, FromTag) {
  // The language is the part before "-", "_" or ".", compared without regard to case. It has to
  // match as a whole, so "english" is not taken for "en"; a tag without a match, such as "pt-BR"
  // or the empty one, gives "fr".
  const std::pair<const char*, const char*> cases[] = {{"en-GB", "en"},       {"es_ES", "es"},   {"EN", "en"},
                                                       {"pt-BR", "fr"},       {"", "fr"},        {"en.UTF-8", "en"},
                                                       {"fr_FR.UTF-8", "fr"}, {"english", "fr"}, {"Es", "es"}};
  for (auto [tag, want] : cases) EXPECT_EQ(settings::language_from_tag(tag), want) << tag;
}

TEST(SettingsStore, LoadFallsBackWithoutWriting) {
  TempDir d;
  fs::path f = d.path / "launcher-settings.json";
  // A missing file still yields a usable store with the defaults, and loading must not create the
  // file.
  auto missing = settings::SettingsStore::load(f);
  EXPECT_EQ(settings::to_json(missing->snapshot()), defaults_json());
  EXPECT_FALSE(fs::exists(f));

  std::ofstream(f) << R"({"network":{"proxyPort":70000},"general":{"theme":"x"}})";
  auto bad = settings::SettingsStore::load(f);
  EXPECT_EQ(bad->snapshot().general.theme, "dark") << "one bad member discards the whole file";
  // The refused file keeps its text exactly; load does not overwrite it with the defaults it fell
  // back to.
  EXPECT_EQ(read(f), R"({"network":{"proxyPort":70000},"general":{"theme":"x"}})");

  // A FIFO (no writer: a blocking open would wait for ever) or a link to an endless device:
  // the defaults, at once, and the file stays.
  fs::remove(f);
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  EXPECT_EQ(settings::to_json(settings::SettingsStore::load(f)->snapshot()), defaults_json());
  EXPECT_TRUE(fs::is_fifo(f));
  fs::remove(f);
  fs::create_symlink("/dev/zero", f);
  EXPECT_EQ(settings::to_json(settings::SettingsStore::load(f)->snapshot()), defaults_json());
}

TEST(SettingsStore, ReplaceWritesSchemaOneAndKeepsRecordOnFailure) {
  TempDir d;
  fs::path f = d.path / "sub" / "launcher-settings.json";
  auto store = settings::SettingsStore::load(f);
  // A copy: the changes below do not reach the store until replace is called.
  LauncherSettings next = store->snapshot();
  // replace does not take over the caller's version. The 7 becomes 1 both in the record and in the
  // file.
  next.schema_version = 7;
  next.general.theme = "light";
  ASSERT_TRUE(store->replace(next));
  EXPECT_EQ(store->snapshot().schema_version, 1u);
  EXPECT_EQ(store->snapshot().general.theme, "light");
  auto text = read(f);
  EXPECT_EQ(text, settings::to_pretty_text(store->snapshot()));
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(fs::exists(d.path / "sub" / "launcher-settings.json.tmp"));

  // The target is now a non-empty folder: the rename fails.
  fs::remove(f);
  fs::create_directories(f / "x");
  next.general.theme = "other";
  auto r = store->replace(next);
  ASSERT_FALSE(r);
  // The message carries the number of the system error, not just a general text.
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
  // Record and file change together: the failed write leaves "light" in memory and "other" is
  // dropped.
  EXPECT_EQ(store->snapshot().general.theme, "light");
}

TEST(SettingsEffects, EnvironmentIsSetNeverRemoved) {
  sys::environment::unset("BRIVANE_MULTI_INSTANCE");
  sys::environment::set("BRIVANE_GAME_INSTALL_DIR", "/from/env");
  LauncherSettings s = LauncherSettings::defaults();
  s.game.install_location = " \t\u00a0";  // blank (a no-break space too)
  settings::apply_env_effects(s);
  EXPECT_FALSE(sys::environment::get("BRIVANE_MULTI_INSTANCE"));
  EXPECT_EQ(sys::environment::get("BRIVANE_GAME_INSTALL_DIR"), "/from/env");

  s.game.multi_instance = true;
  // Space is trimmed from both ends, the Unicode em space U+2003 included, which leaves
  // "/games/lunvar".
  s.game.install_location = "\u2003 /games/lunvar \n";
  settings::apply_env_effects(s);
  EXPECT_EQ(sys::environment::get("BRIVANE_MULTI_INSTANCE"), "1");
  EXPECT_EQ(sys::environment::get("BRIVANE_GAME_INSTALL_DIR"), "/games/lunvar");

  // Switching the setting off and clearing the folder leave both variables as the previous call
  // set them. A value, once set, lasts in this process until something else changes it.
  s.game.multi_instance = false;
  s.game.install_location.reset();
  settings::apply_env_effects(s);
  EXPECT_EQ(sys::environment::get("BRIVANE_MULTI_INSTANCE"), "1");
  EXPECT_EQ(sys::environment::get("BRIVANE_GAME_INSTALL_DIR"), "/games/lunvar");

  // The explicit length of 4 keeps the zero byte, where a plain literal would stop at "/a".
  // Environment values end at a zero byte, so the path is not applied and the earlier value stays.
  s.game.install_location = std::string("/a\0b", 4);  // the environment cannot hold it
  settings::apply_env_effects(s);
  EXPECT_EQ(sys::environment::get("BRIVANE_GAME_INSTALL_DIR"), "/games/lunvar");
  sys::environment::unset("BRIVANE_GAME_INSTALL_DIR");
  sys::environment::unset("BRIVANE_MULTI_INSTANCE");
}

TEST(SettingsStore, FileLocation) {
  // HOME belongs to the whole process, so its value is kept here and put back at the end for the
  // tests that follow.
  auto home = sys::environment::get("HOME");
  sys::environment::set("HOME", "/Users/p");
  EXPECT_EQ(settings::settings_file(),
            fs::path("/Users/p/Library/Application Support/com.brivane.launcher/launcher-settings.json"));
  // Without HOME the same folders are placed under /tmp.
  sys::environment::unset("HOME");
  EXPECT_EQ(settings::settings_file(),
            fs::path("/tmp/Library/Application Support/com.brivane.launcher/launcher-settings.json"));
  if (home) sys::environment::set("HOME", *home);
}
