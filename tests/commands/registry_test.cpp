// The command registry: routing by exact name, argument readers, one answer per call, at-once
// versus task commands, and bodies that throw.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "sys/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "support/fake_app.hpp"
#include "commands/registry.hpp"

using commands::Args;
using commands::Json;
using commands::Kind;
using commands::Reply;

namespace {

commands::Context context() { return {std::make_shared<testing_support::FakeApp>()}; }

// The launcher's whole command table over a state whose settings file does not exist.
commands::Registry launcher() {
  // Static, because the registry is built from a reference to this state and must not outlive it.
  // Later calls share the same state, so what one test changes in it stays for the next.
  static auto state = app::AppState::create(
      std::make_shared<settings::SettingsStore>("/nonexistent/launcher-settings.json",
                                                settings::LauncherSettings::defaults()));
  return app::launcher_registry(*state);
}

// Invokes and waits, with a limit, until the registry has let go of the responder: no answer
// can come after that, so a second one would be counted. What the responder fills is shared,
// not on this frame: an answer that comes after the limit still writes into live memory.
struct Call {
  bool known = false;
  std::vector<Reply> answers;
  // Set by each answer, so it holds the thread of the last one, and a default id if none came.
  std::thread::id answered_on;
};

// The responder holds the second reference to `got`. Once the registry drops the responder, the
// count falls to 1 and the answers are final. The wait ends after 1000 * 10 ms, about ten seconds,
// and a call still running then is reported as a failure.
Call call(const commands::Registry& r, std::string_view name, Json args) {
  struct Answers {
    std::mutex mu;
    Call c;
  };
  auto got = std::make_shared<Answers>();
  const bool known = r.invoke(context(), name, std::move(args), [got](Reply reply) {
    // A task answers from a worker thread, so the push needs the lock, as does the copy at the
    // end.
    std::lock_guard l(got->mu);
    got->c.answers.push_back(std::move(reply));
    got->c.answered_on = std::this_thread::get_id();
  });
  for (int i = 0; i < 1000 && got.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got.use_count(), 1) << name << ": the call is still running";
  std::lock_guard l(got->mu);
  Call c = got->c;
  c.known = known;
  return c;
}

}  // namespace

TEST(Registry, RoutesByExactNameOnly) {
  commands::Registry r = launcher();
  // Near misses in case, with a trailing character or space, and the empty name. For an unknown
  // name `invoke` returns false and never calls the responder; the text for the user is made
  // separately by `not_found_text`.
  for (const char* name : {"About_info", "about_info_", "settings_get ", "Settings_get", "SETTINGS_GET", "", "x"}) {
    Call c = call(r, name, Json::object());
    EXPECT_FALSE(c.known) << name;
    EXPECT_TRUE(c.answers.empty()) << name;
  }
  EXPECT_EQ(commands::not_found_text("About_info"), "command About_info not found");
  Call ok = call(r, "settings_get", Json::object());
  ASSERT_TRUE(ok.known);
  ASSERT_EQ(ok.answers.size(), 1u);
  EXPECT_TRUE(ok.answers[0]);
  EXPECT_EQ((*ok.answers[0])["schemaVersion"], 1);
}

TEST(Registry, RegistersTheLauncherCommands) {
  commands::Registry r = launcher();
  for (const char* name : {"settings_get", "settings_save", "settings_reset", "web_base_url", "log_recent",
                           "log_set_level", "log_open_folder", "log_from_webview", "log_wipe"}) {
    // Looked up and not invoked, so that commands such as `log_wipe` and `log_open_folder` do not
    // run here.
    const commands::Command* c = r.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->kind, Kind::AtOnce) << name;
  }
}

TEST(Registry, InvalidArgumentsAreRefusedBeforeTheBody) {
  commands::Registry r = launcher();
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  // Null arguments are answered just like an empty object. The texts are compared whole, so the
  // key, the command and the expected type are all fixed by them. For `log_recent` the missing key
  // is really called `args`.
  const Case cases[] = {
      {"settings_save", Json::object(),
       "invalid args `next` for command `settings_save`: command settings_save missing required key next"},
      {"settings_save", Json(nullptr),
       "invalid args `next` for command `settings_save`: command settings_save missing required key next"},
      {"settings_save", Json{{"next", "text"}},
       "invalid args `next` for command `settings_save`: invalid type: string \"text\", expected struct "
       "LauncherSettings"},
      {"log_set_level", Json{{"level", 5}},
       "invalid args `level` for command `log_set_level`: invalid type: integer `5`, expected a string"},
      {"log_recent", Json::object(),
       "invalid args `args` for command `log_recent`: command log_recent missing required key args"},
  };
  for (const auto& c : cases) {
    Call got = call(r, c.name, c.args);
    ASSERT_TRUE(got.known);
    ASSERT_EQ(got.answers.size(), 1u);
    ASSERT_FALSE(got.answers[0]) << c.name;
    EXPECT_EQ(got.answers[0].error(), c.answer);
  }
}

TEST(Registry, ArgumentReaders) {
  // Null and absent both read as "not given", which is nullopt for text and false for a bool. A
  // value of the wrong type is an error instead, so a caller's mistake does not pass as a missing
  // argument.
  Args a("game_status", Json{{"channel", nullptr}, {"five", 5}, {"path", "/api/x"}, {"flag", true}, {"other", 1}});
  EXPECT_EQ(a.optional_text("channel").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("five").error().message(),
            "invalid args `five` for command `game_status`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(a.required_text("path").value(), "/api/x");
  EXPECT_EQ(a.required_text("absent").error().message(),
            "invalid args `absent` for command `game_status`: command game_status missing required key absent");
  EXPECT_EQ(a.optional_bool("flag").value(), true);
  EXPECT_EQ(a.optional_bool("channel").value(), false);
  EXPECT_EQ(a.optional_bool("absent").value(), false);
  // This tests the result, not a bool inside it: text under a bool key gives an error. The false
  // values above are successes, which is why they go through `value()`.
  EXPECT_FALSE(a.optional_bool("path"));
  // Without an object there are no arguments.
  Args none("x", Json::array({1}));
  // An array is not read by position, so even its first element cannot be found under "0".
  EXPECT_EQ(none.find("0"), nullptr);
}

TEST(Registry, AtOnceRunsOnTheCallersThreadAndTasksOnAnother) {
  commands::Registry r;
  r.add("now", Kind::AtOnce, [](const auto&, const Args&) { return commands::ok(1); });
  // The task goes on once the test has looked (or after ten seconds).
  auto go = std::make_shared<std::atomic<bool>>(false);
  r.add("later", Kind::Task, [go](const auto&, const Args& a) -> Reply {
    auto v = a.required_text("v");
    if (!v) return commands::err(v.error());
    for (int i = 0; i < 1000 && !*go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return commands::ok(*v);
  });
  r.add("action", Kind::AtOnce, [](const auto&, const Args&) { return commands::ok(); });

  Call now = call(r, "now", Json::object());
  ASSERT_EQ(now.answers.size(), 1u);
  // The body and its answer both run inside `invoke`, on the thread that called it.
  EXPECT_EQ(now.answered_on, std::this_thread::get_id());

  // A task answers after invoke returned, from a worker.
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto p = std::make_shared<std::promise<Reply>>();
  // The future is taken before the call, as the task may answer at any time after it. A second
  // answer would make `set_value` throw.
  auto f = p->get_future();
  bool known = r.invoke(context(), "later", Json{{"v", "x"}}, [answers, p](Reply reply) {
    ++*answers;
    p->set_value(std::move(reply));
  });
  EXPECT_TRUE(known);
  // Zero does not depend on timing here: the body holds back its answer until `go` is set below,
  // unless its ten seconds run out first.
  EXPECT_EQ(answers->load(), 0);
  *go = true;
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().value(), "x");

  // Refused arguments are found by the body itself, so this answer too comes from the worker and
  // not from the calling thread.
  Call bad = call(r, "later", Json::object());
  ASSERT_EQ(bad.answers.size(), 1u);
  EXPECT_NE(bad.answered_on, std::this_thread::get_id());
  EXPECT_EQ(bad.answers[0].error(), "invalid args `v` for command `later`: command later missing required key v");

  Call action = call(r, "action", Json::object());
  // `ok()` without a value answers with JSON null. `at(0)` throws if no answer came, instead of
  // reading past the end.
  EXPECT_TRUE(action.answers.at(0).value().is_null());
}

TEST(Registry, ABodyThatThrowsStillAnswersOnce) {
  commands::Registry r;
  // The exception's text is added to the answer for both kinds of command. `throw 42` is no
  // std::exception and has no text to give, so its answer ends after "failed".
  r.add("boom_now", Kind::AtOnce, [](const auto&, const Args&) -> Reply { throw std::runtime_error("kaputt"); });
  r.add("boom_task", Kind::Task, [](const auto&, const Args&) -> Reply { throw std::runtime_error("kaputt"); });
  r.add("boom_odd", Kind::AtOnce, [](const auto&, const Args&) -> Reply { throw 42; });
  for (const char* name : {"boom_now", "boom_task"}) {
    Call c = call(r, name, Json::object());
    ASSERT_EQ(c.answers.size(), 1u) << name;
    ASSERT_FALSE(c.answers[0]);
    EXPECT_EQ(c.answers[0].error(), std::string("command `") + name + "` failed: kaputt");
  }
  Call odd = call(r, "boom_odd", Json::object());
  ASSERT_EQ(odd.answers.size(), 1u);
  EXPECT_EQ(odd.answers[0].error(), "command `boom_odd` failed");
}

TEST(Registry, TasksOfTheSameCommandRunSideBySide) {
  commands::Registry r;
  // Shared with the tasks, which may outlive a test that gave up on them.
  struct Counts {
    // `running` goes up and down, and `peak` keeps its highest value. `arrived` only goes up, so a
    // task that looks late still sees 3 after the others have left; waiting on `running` could
    // miss that moment.
    std::atomic<int> running{0}, peak{0}, arrived{0}, answered{0};
  };
  auto n = std::make_shared<Counts>();
  r.add("wait", Kind::Task, [n](const auto&, const Args&) -> Reply {
    int now = ++n->running;
    int p = n->peak.load();
    // Raises `peak` to `now` unless it is already as high. When the exchange fails, it loads the
    // current peak into `p`, so the loop either tries again or stops because another task stored a
    // value at least as large.
    while (now > p && !n->peak.compare_exchange_weak(p, now)) {
    }
    // Each waits for the other two: only tasks that run side by side all get past this soon.
    ++n->arrived;
    // The limit turns a lack of parallel running into a failed check instead of a hang. Run one
    // after another, the first two tasks would each wait ten seconds and the third would go
    // straight through, leaving `peak` at 1.
    for (int i = 0; i < 1000 && n->arrived < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --n->running;
    return commands::ok();
  });
  for (int i = 0; i < 3; ++i) r.invoke(context(), "wait", Json::object(), [n](Reply) { ++n->answered; });
  // Up to thirty seconds, longer than the twenty that tasks run in turn would take, so that case
  // shows up in `peak` and not as missing answers.
  for (int i = 0; i < 3000 && n->answered < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n->answered.load(), 3);
  EXPECT_EQ(n->peak.load(), 3);
}
