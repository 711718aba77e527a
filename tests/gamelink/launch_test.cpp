// The game launch with a stand-in game client (tests/gamelink/stub_game.py installed as
// Dofus.app/Contents/MacOS/Dofus) that connects to a real game link and asks it for game
// tokens, which the stand-in site mints. The session is a fake access-token source and a
// session record filled by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "auth/state.hpp"
#include "game/commands.hpp"
#include "game/install_lock.hpp"
#include "gamelink/launch.hpp"
#include "gamelink/link.hpp"
#include "manifest/manifest.hpp"
#include "settings/store.hpp"
#include "support.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gamelink_test;
using Json = nlohmann::json;
using gamelink::launch::play;
using sys::Channel;

// Registration happens while namespace-scope objects are initialised, so the environment is in
// place before the tests run. The pointer exists only to give that call somewhere to happen;
// googletest owns the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

// Compared whole against both the error that play returns and the message in the error status, so
// the two must stay the same text.
constexpr std::string_view kAlreadyRunning =
    "Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre.";

void write_file(const fs::path& p, std::string_view bytes) {
  // An ofstream does not create directories, so the parents are made first. The stream is a
  // temporary, so the file is flushed and closed by the end of the next statement.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives nullopt. Malformed text does not throw: with exceptions
// turned off, the parser returns a discarded value, which is still a non-empty optional.
std::optional<Json> read_json(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  return Json::parse(in, nullptr, false);
}

// Polls every 50 ms on the steady clock, so a change of the wall clock cannot shorten or stretch
// the limit. The predicate may run many times and must be repeatable.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return pred();
}

// One launcher's worth of state around a temporary install of the live channel.
class Launch : public WebsiteSuite {
 protected:
  void SetUp() override {
    // The base set-up comes first because the addresses below are built from site_.
    WebsiteSuite::SetUp();
    root_ = dir_.path() / "game";
    stubs_ = dir_.path() / "stubs";
    fs::create_directories(stubs_);
    sys::environment::set("BRIVANE_GAME_INSTALL_DIR", root_.string());
    sys::environment::set("BRIVANE_GAME_BETA_INSTALL_DIR", (dir_.path() / "game-beta").string());
    // Status checks after a game exits find no published release: the installed one is shown.
    sys::environment::set("BRIVANE_GAME_MANIFEST_URL", site_->base() + "/no-manifest.json");
    sys::environment::set("BRIVANE_GAME_BETA_MANIFEST_URL", site_->base() + "/no-beta-manifest.json");
    sys::environment::set("BRIVANE_HEALTH_PING_URL", site_->base() + "/health");
    sys::environment::set("BRIVANE_STUB_DIR", stubs_.string());
    // The stub reports this value back as "marker", which shows that the client receives the
    // launcher's environment.
    sys::environment::set("BRIVANE_STUB_MARKER", "inherited");
    // Cleared so that a value set outside the test, or left by an earlier one, cannot switch
    // multi-instance on.
    sys::environment::unset("BRIVANE_MULTI_INSTANCE");

    install(root_);
    store_ = settings::SettingsStore::load(dir_.path() / "settings" / "launcher-settings.json");
    session_->with([](auth::AuthState& s) { s.user = auth::LauncherUser{77, "player1", "Nick", 0, false}; });
    *access_ = std::optional<std::string>("access-1");

    auto services = std::make_shared<game::commands::Services>();
    services->settings = store_;
    services->install_locks = std::make_shared<game::InstallLocks>();
    // The lambda holds the shared cell, not the token in it. A test that assigns *access_
    // therefore changes what later calls answer, without rebuilding the services.
    services->access_token = [a = access_](sys::AppHandle&) { return *a; };
    // The launch and the link get the same instance table and port cell. That is how the link can
    // answer for an instance the launch has allocated, and how the launch learns which port to
    // pass to the client.
    deps_ = {.game = services, .session = session_, .instances = instances_, .game_link_port = port_};
    // Joining waits for the start task to end, so the port can be checked right after. Zero stands
    // for a link that is not running, and a launch is refused while it is there.
    gamelink::spawn_start_task({.app = app_,
                                .instances = instances_,
                                .settings = store_,
                                .access_token = services->access_token,
                                .game_link_port = port_})
        .join();
    ASSERT_NE(port_->load(), 0);
  }

  void TearDown() override {
    // Every stub still running is told to go, and waited for through the table.
    for (const auto& inst : instances_->snapshot()) write_file(stubs_ / ("quit-" + std::to_string(inst.id)), "0");
    // The result is ignored: a stub that does not leave within 30 seconds delays the teardown but
    // does not fail the test here. Waiting keeps the fixture's members alive while the stubs exit.
    eventually([&] { return instances_->snapshot().empty(); });
  }

  // DofusInvoker.swf and the stub, with the installed manifest naming the swf.
  static void install(const fs::path& root, std::string_view swf = "swf bytes") {
    const std::string dest = "Dofus.app/Contents/Resources/DofusInvoker.swf";
    write_file(root / dest, swf);
    manifest::Manifest m;
    m.version = "1.4.2";
    m.created_at = "2024-01-01T00:00:00Z";
    m.platforms = {manifest::Platform::Windows, manifest::Platform::Macos};
    m.chunk_store_base = "https://cdn.invalid/store/";
    manifest::Blob b;
    // The hash and the size of 9 describe "swf bytes" whatever was written above. A caller that
    // passes other content gets an install whose main file does not match its manifest, which is
    // how the repair test makes its mismatch.
    b.hash = manifest::ContentHash::of("swf bytes");
    b.size = 9;
    // The mode is octal: 0100000 marks a regular file and 0644 gives its permissions.
    b.destinations.push_back({manifest::Platform::Macos, dest, 0100644});
    m.blobs.push_back(b);
    write_file(root / "installed-manifest.json", m.serialize());
    fs::path exe = gamelink::launch::dofus_exe(root);
    fs::create_directories(exe.parent_path());
    // Overwriting matters because install runs again over an existing tree, as after each refusal
    // case; copy_file would otherwise report an error when the target exists.
    fs::copy_file(fs::path(BRIVANE_SOURCE_DIR) / "tests/gamelink/stub_game.py", exe,
                  fs::copy_options::overwrite_existing);
    // Sets mode 0744 explicitly, so the stub can be executed whatever mode the source file has.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  common::Status launch(Channel channel = Channel::Live) { return play(app_, deps_, channel); }

  // What the stub of an instance recorded, once it has.
  Json record(uint32_t id) {
    fs::path p = stubs_ / ("instance-" + std::to_string(id) + ".json");
    // If the file never appears, the expectation fails without stopping the test, and the caller
    // gets a null Json.
    EXPECT_TRUE(eventually([&] { return fs::exists(p); })) << "the stub of instance " << id << " never reported";
    Json j = read_json(p).value_or(Json());
    // Removed so that a later client with the same id has to write a new record. Otherwise the
    // second record(2) in the multi-instance test would find the first client's file.
    fs::remove(p);
    return j;
  }

  // Ends the stub of an instance ("0", another code, or "crash") and waits for its release.
  void finish(uint32_t id, std::string_view how = "0") {
    // The content decides how the stub ends: "3" shows up later as exit code 3 in the log, and
    // "crash" as -1.
    write_file(stubs_ / ("quit-" + std::to_string(id)), how);
    EXPECT_TRUE(eventually([&] { return !instances_->by_id(id); })) << "instance " << id << " was never released";
    // Ids are reused, so a quit file left here would be waiting for the next client that gets this
    // id.
    fs::remove(stubs_ / ("quit-" + std::to_string(id)));
  }

  // Uses ordered_json to keep the keys in the order they were emitted, which lets a test compare
  // the dumped text exactly.
  std::vector<nlohmann::ordered_json> statuses(std::string_view kind) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : app_->events_named("game://status"))
      if (e["state"]["kind"] == kind) out.push_back(e);
    return out;
  }

  static size_t site_requests(const std::string& path) { return requests(path).size(); }

  // Declared first and so destroyed last: the directory outlives the store, the app and the other
  // members that are set up around it.
  testing_support::TempDir dir_;
  fs::path root_, stubs_;
  std::shared_ptr<testing_support::FakeApp> app_ = std::make_shared<testing_support::FakeApp>();
  std::shared_ptr<auth::Session> session_ = std::make_shared<auth::Session>();
  std::shared_ptr<auth::AccessTokenResult> access_ = std::make_shared<auth::AccessTokenResult>();
  std::shared_ptr<gamelink::InstanceTable> instances_ = std::make_shared<gamelink::InstanceTable>();
  // Starts at zero and is expected to be non-zero once the start task has been joined. Tests read
  // it for the --port argument and store zero to imitate a missing link.
  std::shared_ptr<std::atomic<uint16_t>> port_ = std::make_shared<std::atomic<uint16_t>>(0);
  std::shared_ptr<settings::SettingsStore> store_;
  gamelink::launch::Deps deps_;
};

TEST_F(Launch, StartsTheClientThatThenTalksToTheLink) {
  ASSERT_TRUE(launch()) << "launch failed";
  Json r = record(0);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Compares the whole array, so an added, missing or reordered argument fails the test.
  EXPECT_EQ(r["argv"],
            Json::array({"--port=" + std::to_string(port_->load()), "--gameName=tessaven", "--gameRelease=main",
                         "--instanceId=0", "--hash=" + std::string(gamelink::launch::kLaunchHash), "--canLogin=true"}));
  EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), gamelink::launch::dofus_exe(root_).parent_path());
  EXPECT_EQ(r["marker"], "inherited");
  EXPECT_TRUE(r["own_session"]) << "the client must outlive the launcher's session";
  size_t above_two = 0;
  // Each descriptor above stderr adds one: 0, 1, 2 and 3 give a count of 1, which is still
  // accepted.
  for (int fd : r["fds"]) above_two += fd > 2;
  EXPECT_LE(above_two, 1u) << "only the stub's own directory listing may be open: " << r["fds"].dump();

  // The session the link gave is the instance's; the token is minted once and then reused.
  EXPECT_EQ(r["session"], instances_->by_id(0)->session);
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(r["tokens"][0]["token"].get<std::string>().rfind("game-token-", 0), 0u);
  EXPECT_EQ(r["tokens"][1], r["tokens"][0]);
  EXPECT_EQ(site_requests("/api/launcher/game-token"), 1u);
  EXPECT_EQ(r["unknown"], Json({{"code", 3}, {"message", "unknown game session"}}));

  auto running = statuses("running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].dump(), R"({"state":{"kind":"running","version":"1.4.2","instanceId":0},"progress":null,)"
                               R"("manifestOffline":false,"channel":"live"})");
  // Waits for the ping instead of counting at once, since it may reach the site after launch has
  // returned.
  EXPECT_TRUE(eventually([&] { return site_requests("/health") == 1; })) << "one health ping per launch";
  auto spawned = log_records("spawning game");
  ASSERT_FALSE(spawned.empty());
  EXPECT_EQ(spawned.back()["fields"]["login"], "player1");
  EXPECT_EQ(spawned.back()["target"], "brivane_launcher_lib::game::launch");

  // The client exits: its instance is freed, "main" comes back, the status is recomputed.
  const int shown = app_->shown;
  const size_t before = app_->events_named("game://status").size();
  finish(0, "3");
  EXPECT_TRUE(eventually([&] { return app_->events_named("game://status").size() > before; }));
  // Needs no wait of its own: the window is expected back before the recomputed status is emitted,
  // and that status has just been waited for.
  EXPECT_EQ(app_->shown, shown + 1);
  auto exited = log_records("game exited");
  ASSERT_FALSE(exited.empty());
  EXPECT_EQ(exited.back()["fields"]["code"], 3);
  EXPECT_GT(exited.back()["fields"]["pid"].get<int64_t>(), 0);
  // The manifest address leads to no release, so this version can only come from the installed
  // manifest.
  EXPECT_EQ(statuses("ready").back()["state"]["version"], "1.4.2");
}

TEST_F(Launch, OneClientPerChannelUnlessMultiInstance) {
  ASSERT_TRUE(launch());
  // Waits until the first client has reported, and clears its record.
  record(0);
  auto second = launch();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyRunning);
  EXPECT_EQ(statuses("error").back()["state"]["message"], kAlreadyRunning);
  EXPECT_FALSE(log_records("second instance refused (multi-off)").empty());
  // The refused launch must leave no entry behind, so the count stays at the one running client.
  EXPECT_EQ(instances_->count_for_channel("live"), 1u);

  // Another channel does not count.
  install(dir_.path() / "game-beta");
  ASSERT_TRUE(launch(Channel::Beta));
  // Ids are shared between channels: the beta client gets 1 because the live one holds 0.
  record(1);

  // With live instance 0 still running, each of these values must leave multi-instance off, the
  // empty one included.
  for (const char* off : {"yes", "0", ""}) {
    sys::environment::set("BRIVANE_MULTI_INSTANCE", off);
    EXPECT_FALSE(launch()) << off;
  }
  sys::environment::set("BRIVANE_MULTI_INSTANCE", "TRUE");
  ASSERT_TRUE(launch());
  record(2);
  sys::environment::set("BRIVANE_MULTI_INSTANCE", "1");
  ASSERT_TRUE(launch());
  record(3);
  // Ids are reused once freed.
  finish(2);
  ASSERT_TRUE(launch());
  Json again = record(2);
  EXPECT_EQ(again["argv"][3], "--instanceId=2");
  // Live instances are 0, 2 and 3; instance 1 belongs to beta and is not counted.
  EXPECT_EQ(instances_->count_for_channel("live"), 3u);
}

TEST_F(Launch, GameTokenErrorsReachTheClient) {
  struct Case {
    auth::AccessTokenResult access;  // what the session answers once the launch has passed
    Json expected;
  };
  std::vector<Case> cases;
  cases.push_back({std::optional<std::string>(), {{"code", 2001}, {"message", "launcher session expired"}}});
  cases.push_back({common::fail("network error: down"), {{"code", 1001}, {"message", "network error: down"}}});
  // The launch's own check passes; the link's provider answers what each case says.
  auto launch_services = std::make_shared<game::commands::Services>(*deps_.game);
  launch_services->access_token = [](sys::AppHandle&) {
    return auth::AccessTokenResult(std::optional<std::string>("ok"));
  };
  deps_.game = launch_services;
  for (auto& c : cases) {
    *access_ = c.access;
    ASSERT_TRUE(launch());
    Json r = record(0);
    EXPECT_EQ(r["tokens"][0], c.expected);
    EXPECT_EQ(r["tokens"][1], c.expected);
    // Frees id 0, so the next case is again instance 0 and record(0) reads the right client.
    finish(0);
  }
  // A website failure is 1001 with its text, and nothing is cached.
  *access_ = std::optional<std::string>("access-1");
  site_->set_route("POST /api/launcher/game-token", {{"status", 503}, {"body", "maintenance"}});
  ASSERT_TRUE(launch());
  Json r = record(0);
  EXPECT_EQ(r["tokens"][0], Json({{"code", 1001}, {"message", "server returned 503: maintenance"}}));
  // The client asks twice and both requests reach the site, because the first failure was not
  // kept. The earlier cases add nothing to the count: they fail on the access token before the
  // site is asked.
  EXPECT_EQ(site_requests("/api/launcher/game-token"), 2u);
}

TEST_F(Launch, ACrashedClientIsFreedAndMainComesBack) {
  ASSERT_TRUE(launch());
  record(0);
  const int shown = app_->shown;
  finish(0, "crash");
  // Waits, because finish returns as soon as the instance has left the table, which may be before
  // the window is shown.
  EXPECT_TRUE(eventually([&] { return app_->shown == shown + 1; }));
  EXPECT_EQ(log_records("game exited").back()["fields"]["code"], -1);
}

TEST_F(Launch, RefusalsBeforeAnythingStarts) {
  struct Case {
    // Breaks one precondition of an otherwise complete set-up, so the expected error can be tied
    // to that change.
    std::function<void()> arrange;
    std::string error;
  };
  const std::string exe = gamelink::launch::dofus_exe(root_).string();
  std::vector<Case> cases = {
      {[&] { *access_ = std::optional<std::string>(); }, "Ta session a expiré. Reconnecte-toi dans le launcher."},
      {[&] { *access_ = common::fail("server returned 500: boom"); },
       "Impossible de vérifier ta session (server returned 500: boom). Réessaie dans un instant."},
      {[&] { session_->with([](auth::AuthState& s) { s.user.reset(); }); }, "play() invoked without a logged-in user"},
      {[&] { fs::remove(root_ / "installed-manifest.json"); }, "integrity_check called with no installed manifest"},
      {[&] { fs::remove(exe); }, "game executable not found at " + exe},
      {[&] { port_->store(0); }, "Game link server isn't running yet"},
      {[&] { sys::environment::unset("HOME"), sys::environment::unset("BRIVANE_GAME_INSTALL_DIR"); },
       "HOME env var not set on macOS"},
  };
  // Saved before the loop because some cases overwrite the port or unset HOME.
  const uint16_t port = port_->load();
  const std::string home = sys::environment::get("HOME").value_or("");
  for (auto& c : cases) {
    c.arrange();
    auto r = launch();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    // A refusal must not keep a table entry, or the next launch would meet an instance that has no
    // client.
    EXPECT_TRUE(instances_->snapshot().empty()) << c.error;
    // Put everything back for the next case.
    *access_ = std::optional<std::string>("access-1");
    session_->with([](auth::AuthState& s) { s.user = auth::LauncherUser{77, "player1", "Nick", 0, false}; });
    port_->store(port);
    sys::environment::set("HOME", home);
    sys::environment::set("BRIVANE_GAME_INSTALL_DIR", root_.string());
    // Brings back the manifest or the executable that a case removed.
    install(root_);
  }
  // These refusals reach the caller through the return value only. That differs from the "already
  // running" refusal, which also emits an error status.
  EXPECT_TRUE(statuses("running").empty());
  EXPECT_TRUE(statuses("error").empty());
}

TEST_F(Launch, AMismatchedMainFileIsRepairedOnceThenRefused) {
  // The repair run cannot reach a release here: the launch reports the install's error.
  install(root_, "tampered");
  auto r = launch();
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the rest is the install's own error text.
  EXPECT_EQ(r.error().message().rfind("auto-repair failed: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(log_records("DofusInvoker.swf hash mismatch — auto-repairing").empty());
  EXPECT_TRUE(instances_->snapshot().empty());
}

}  // namespace
