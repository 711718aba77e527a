// The status record's JSON form and the status computation's edges that the integration tests
// do not reach: a corrupt installed manifest, the install lock held during a refresh, and the
// install root answer.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "sys/app_handle.hpp"
#include "support/fake_app.hpp"
#include "support/logged_home.hpp"
#include "support/temp_dir.hpp"
#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "game/commands.hpp"
#include "game/state.hpp"
#include "settings/store.hpp"
#include "sys/environment.hpp"

namespace {

namespace fs = std::filesystem;
using game::Channel;
using nlohmann::ordered_json;
using testing_support::log_records;
using testing_support::LoggedHome;
namespace st = game::state::kind;

// The tests read log records back, and one expects the default install root below this temporary
// home, so both must exist before the first test runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

using RecordingApp = testing_support::FakeApp;

// Comparing dumped text, not parsed values, also fixes the order of the keys. Without progress the
// key stays and holds null, so readers of the record find the same keys either way.
TEST(GameStatusJson, KeysInOrder) {
  game::GameStatusEvent e = game::state::event(Channel::Beta, st::Update{"1.0.3", "1.0.4", 42});
  e.progress = game::GameProgress{1, 2, 0.5, 3, 4};
  EXPECT_EQ(e.to_json().dump(),
            R"({"state":{"kind":"update","from":"1.0.3","to":"1.0.4","deltaBytes":42},)"
            R"("progress":{"bytesDone":1,"bytesTotal":2,"bytesPerSec":0.5,"chunksDone":3,"chunksTotal":4},)"
            R"("manifestOffline":false,"channel":"beta"})");
  struct Case {
    game::GameState s;
    const char* json;
  } cases[] = {
      {st::Unknown{}, R"({"kind":"unknown"})"},
      {st::NotInstalled{}, R"({"kind":"not-installed"})"},
      {st::Downloading{"1"}, R"({"kind":"downloading","version":"1"})"},
      {st::Verifying{}, R"({"kind":"verifying"})"},
      {st::Ready{"2"}, R"({"kind":"ready","version":"2"})"},
      {st::Running{"3", 7}, R"({"kind":"running","version":"3","instanceId":7})"},
      {st::Error{"x"}, R"({"kind":"error","message":"x"})"},
  };
  // A state's JSON is an object led by its kind, followed by whatever fields that alternative
  // carries; unknown and verifying carry none.
  for (const auto& c : cases) EXPECT_EQ(game::state::to_json(c.s).dump(), c.json);
  EXPECT_EQ(game::state::event(Channel::Live, st::Verifying{}).to_json().dump(),
            R"({"state":{"kind":"verifying"},"progress":null,"manifestOffline":false,"channel":"live"})");
}

// Gives each test an empty install root and a manifest address on port 1, where a connection is
// expected to fail. Status computation therefore works from local files alone, and the tests see
// how it behaves offline.
class GameCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::environment::set("BRIVANE_GAME_INSTALL_DIR", root.string());
    sys::environment::set("BRIVANE_GAME_MANIFEST_URL", "http://127.0.0.1:1/manifest-latest.json");
    auto store = std::make_shared<settings::SettingsStore>(root / "settings.json",
                                                           settings::LauncherSettings::defaults());
    // The context shares the recording app, so events sent through it can be read here. Fresh
    // locks keep one test's held lock from affecting the next.
    ctx = game::commands::Ctx{app, std::make_shared<game::commands::Services>(
                                       game::commands::Services{store, std::make_shared<game::InstallLocks>(),
                                                                auth::no_session()})};
  }
  void TearDown() override {
    sys::environment::unset("BRIVANE_GAME_INSTALL_DIR");
    sys::environment::unset("BRIVANE_GAME_MANIFEST_URL");
  }
  // Must be declared before the path below it, which is initialised from it, and it owns the
  // folder for the length of the test.
  testing_support::TempDir root_dir;
  fs::path root = root_dir.path();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  game::commands::Ctx ctx;
};

// Computing the status returns the error, while refreshing turns the same error into an error
// state and sends it. The offline flag stays false although the manifest address is unreachable,
// because the fault lies in the local file.
TEST_F(GameCommands, CorruptInstalledManifestIsAnErrorStatusNotOffline) {
  ASSERT_TRUE(common::write_atomic(root / "installed-manifest.json", "{not json"));
  auto r = game::commands::compute_status(ctx, Channel::Live);
  ASSERT_FALSE(r.has_value());
  game::GameStatusEvent e = game::commands::refresh_status(ctx, Channel::Live);
  ASSERT_TRUE(std::holds_alternative<st::Error>(e.state));
  EXPECT_EQ(std::get<st::Error>(e.state).message, r.error().message());
  EXPECT_FALSE(e.manifestOffline);
  // Only the refresh sends an event; the direct computation before it sends none.
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].first, "game://status");
  EXPECT_EQ(app->events[0].second, e.to_json());
  EXPECT_FALSE(log_records("compute_status failed").empty());
}

TEST_F(GameCommands, RefreshWhileAnInstallRunsStartsNothing) {
  // This is the same lock object the refresh looks up through the services. The guard acquired
  // from it has to live until the end of the test, or the refresh would find the lock free.
  auto lock = ctx.services->install_locks->for_channel(Channel::Live);
  auto held = game::InstallLock::acquire(lock);
  // Earlier records may carry the same message, so the test compares the count before and after
  // instead of expecting exactly one.
  size_t before = log_records("install already running; not spawning an auto-update").size();
  game::GameStatusEvent e = game::commands::refresh_status(ctx, Channel::Live);
  EXPECT_TRUE(std::holds_alternative<st::Error>(e.state));
  // Nothing is installed and the manifest cannot be fetched, so the state is an error, this time
  // with the offline flag set.
  EXPECT_TRUE(e.manifestOffline);
  EXPECT_EQ(log_records("install already running; not spawning an auto-update").size(), before + 1);
  EXPECT_TRUE(lock->is_held());  // the probe did not take it away
}

TEST_F(GameCommands, InstallRootAnswer) {
  // The channel name is accepted in capitals. The dumped comparison also checks that the root
  // comes before the installed flag.
  auto r = game::commands::game_install_root(std::string("LIVE"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), ordered_json({{"root", root.string()}, {"installed", false}}).dump());
  // An empty override counts as unset: the default root below HOME.
  sys::environment::set("BRIVANE_GAME_INSTALL_DIR", "");
  r = game::commands::game_install_root(std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["root"], (LoggedHome::home / "Library/Application Support/Brivane/game").string());
}

TEST_F(GameCommands, UninstallOfANeverInstalledChannel) {
  // Even the root folder is gone, so uninstalling must treat missing files as done, not as a
  // failure. It answers JSON null and still announces the not-installed state once.
  fs::remove_all(root);
  auto r = game::commands::game_uninstall(ctx, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].second["state"]["kind"], "not-installed");
}

}  // namespace
