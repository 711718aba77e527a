/*
 * Carries an event from a Logger call to two outputs: a compact line on standard error and a JSON
 * line queued for the file writer. Logger::write adds the area field and hands over to record,
 * which checks the filter, takes one timestamp and builds both forms. The filter, the writer and
 * the level bound are atomics, so the checks on the logging path don't take the setup mutex;
 * try_init and set_level change them while holding it. Events are dropped until try_init has
 * installed a filter.
 */
#include "common/fd.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "sys/environment.hpp"
#include "sys/folders.hpp"
#include "logging/filter.hpp"
#include "logging/text.hpp"
#include "logging/writer.hpp"

namespace logging {

namespace fs = std::filesystem;

namespace detail {
// Starts at 0, below the lowest Level (Error = 1), so every event fails the quick check before
// set-up.
constinit std::atomic<uint8_t> g_max_level{0};
}  // namespace detail

namespace {

constexpr std::string_view kFilePrefix = "launcher.log";
constexpr std::string_view kFilterVariable = "BRIVANE_LAUNCHER_LOG";
constexpr std::string_view kDefaultFilter = "info";

// Installed once by try_init and never destroyed: other threads may log until the very end.
std::atomic<const filter::Filter*> g_filter{nullptr};
std::atomic<FileWriter*> g_writer{nullptr};
std::atomic<bool> g_color{true};
std::mutex g_setup_mutex;  // serialises init and filter replacement

struct Stamp {
  // Exactly 27 characters without a terminating zero, so users must pass the size along.
  char text[27];  // YYYY-MM-DDTHH:MM:SS.ffffffZ
  Date date;
};

// Writes exactly two digits; v must be below 100, or the first character is no longer a digit.
inline void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 1 March of year 0, so that a leap day falls at the end of a counted year.
  // Day 0 becomes 719468, which gives era 4, yoe 369, doy 306 and mp 10, hence 1 January; the step
  // for January and February then turns 1969 into 1970.
  z += 719468;
  // Integer division truncates towards zero; subtracting 146096 first rounds negative values down,
  // which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11).
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

Stamp now_stamp() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  // Rounds down for times before 1970 too: secs = -1 gives day -1 and sod 86399, which is 23:59:59
  // of the previous day.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  unsigned sod = static_cast<unsigned>(secs - days * 86400);
  int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  Stamp s;
  char* p = s.text;
  // The text has room for four year digits, and put2 needs both halves below 100.
  unsigned yy = static_cast<unsigned>(y < 0 ? 0 : (y > 9999 ? 9999 : y));
  put2(p, yy / 100);
  put2(p + 2, yy % 100);
  p[4] = '-';
  put2(p + 5, mo);
  p[7] = '-';
  put2(p + 8, d);
  p[10] = 'T';
  put2(p + 11, sod / 3600);
  p[13] = ':';
  put2(p + 14, sod / 60 % 60);
  p[16] = ':';
  put2(p + 17, sod % 60);
  p[19] = '.';
  unsigned us = static_cast<unsigned>(ts.tv_nsec / 1000);
  // Fills the six digits from the right, so leading zeros are kept: 1234 microseconds become
  // "001234".
  for (int i = 25; i >= 20; --i) {
    p[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  p[26] = 'Z';
  // The date is cut from the same clock reading as the text, so a record's timestamp and the day
  // passed to the writer agree even at midnight.
  std::copy(s.text, s.text + 10, s.date.begin());
  return s;
}

Date today() { return now_stamp().date; }

// These tables are indexed by the numeric level; entry 0 is there so that Error lands on index 1.
constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelPadded[] = {"  OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no notation for NaN or infinity.
    out += "null";
    return;
  }
  // Remembers where the number starts, so that a dot or an "e" already in the buffer isn't taken
  // for part of it.
  size_t at = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  // Keep fractional numbers recognisable as such ("1.0", not "1").
  if (out.find_first_of(".eE", at) == std::string::npos) out += ".0";
}

void append_json_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Str: text::append_json_string(out, v.s); break;
    case Value::Kind::I64: fmt::format_to(std::back_inserter(out), "{}", v.i); break;
    case Value::Kind::U64: fmt::format_to(std::back_inserter(out), "{}", v.u); break;
    case Value::Kind::F64: append_double(out, v.f); break;
    case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
    // An indent of -1 keeps the dump on one line, as the line-based file needs, and the replace
    // handler stops ill-formed UTF-8 from throwing out of a log call.
    case Value::Kind::Json: out += v.j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); break;
    case Value::Kind::OrderedJson: out += v.oj->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); break;
  }
}

void append_terminal_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Str: text::append_terminal(out, v.s, true); break;
    case Value::Kind::Json:
    case Value::Kind::OrderedJson: {
      // Dumped into a temporary first, because the dump can leave characters such as DEL (0x7F)
      // raw and append_terminal has to escape them. It stays unquoted so the JSON's own quotes
      // remain readable.
      std::string dumped;
      append_json_value(dumped, v);
      text::append_terminal(out, dumped, false);
      break;
    }
    default: append_json_value(out, v); break;
  }
}

void write_stderr(std::string_view s) { (void)common::write_all(STDERR_FILENO, s); }

// The fields of one record: `lead` (when set) in front of the call's own.
struct FieldList {
  // Borrowed from the caller's stack in Logger::write, so a FieldList must not outlive that call.
  const Field* lead;
  Fields rest;

  template <class F>
  void each(F&& f) const {
    if (lead) f(*lead);
    for (const auto& x : rest) f(x);
  }
};

void emit_compact(const Stamp& st, Level level, std::string_view target, std::string_view message,
                  const FieldList& fields) {
  // Reused by each thread to save allocations; thread_local also means no lock is needed while the
  // line is built.
  thread_local std::string buf;
  buf.clear();
  const bool colour = g_color.load(std::memory_order_relaxed);
  auto lv = static_cast<size_t>(level);
  std::string_view ts(st.text, sizeof st.text);
  if (colour) {
    buf += "\x1b[2m";
    buf += ts;
    buf += "\x1b[0m ";
    buf += kLevelColour[lv];
    buf += kLevelPadded[lv];
    buf += "\x1b[0m \x1b[2m";
    text::append_terminal(buf, target, false);
    buf += ":\x1b[0m ";
  } else {
    buf += ts;
    buf += ' ';
    buf += kLevelPadded[lv];
    buf += ' ';
    text::append_terminal(buf, target, false);
    buf += ": ";
  }
  text::append_terminal(buf, message, false);
  fields.each([&](const Field& f) {
    buf += ' ';
    if (colour) buf += "\x1b[3m";
    text::append_terminal(buf, f.key, false);
    buf += colour ? "\x1b[0m\x1b[2m=\x1b[0m" : "=";
    append_terminal_value(buf, f.value);
  });
  buf += '\n';
  write_stderr(buf);
  // clear() keeps the capacity, so swapping with an empty string is what gives back a buffer above
  // 65536 bytes.
  if (buf.capacity() > (1u << 16)) std::string().swap(buf);
}

using common::text::trim_ascii;

// Filters replaced at run time are kept (never freed): a thread may still be reading one.
void retire(const filter::Filter* f) {
  // The vector has no lock of its own: set_level, the only caller, holds g_setup_mutex.
  static auto* retired = new std::vector<const filter::Filter*>();
  if (f) retired->push_back(f);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  // Turns away events above the bound with a single relaxed load; only the rest pay for the walk
  // through the directives.
  if (!detail::may_pass(level)) return false;
  const filter::Filter* f = g_filter.load(std::memory_order_acquire);
  return f && f->enabled(static_cast<uint8_t>(level), target);
}

namespace {

void record(Level level, std::string_view target, std::string_view message, const FieldList& fields) {
  // Logger::event has tested only the global bound; this applies the directives for the actual
  // target.
  if (!enabled(level, target)) return;
  Stamp st = now_stamp();
  emit_compact(st, level, target, message, fields);

  FileWriter* w = g_writer.load(std::memory_order_acquire);
  if (!w) return;
  thread_local std::string line;
  line.clear();
  line += "{\"timestamp\":\"";
  line.append(st.text, sizeof st.text);
  line += "\",\"level\":\"";
  line += kLevelNames[static_cast<size_t>(level)];
  line += "\",\"fields\":{\"message\":";
  text::append_json_string(line, message);
  fields.each([&](const Field& f) {
    line += ',';
    text::append_json_string(line, f.key);
    line += ':';
    append_json_value(line, f.value);
  });
  line += "},\"target\":";
  text::append_json_string(line, target);
  line += "}\n";
  // The result is ignored because the writer itself counts a line it can't queue.
  w->push(line, st.date);
  // A rare huge record should not pin its memory to the thread.
  if (line.capacity() > (1u << 16)) std::string().swap(line);
}

}  // namespace

void Logger::write(Level level, std::string_view message, Fields fields) const {
  if (area_.empty()) return record(level, target_, message, FieldList{nullptr, fields});
  // With area "settings", the file line carries "target":"settings" inside "fields" and the module
  // path in the outer "target". The field lives on this stack frame until record returns.
  const Field lead{"target", area_};
  record(level, target_, message, FieldList{&lead, fields});
}

WriterGuard& WriterGuard::operator=(WriterGuard&& o) noexcept {
  if (this != &o) {
    // Flushes on behalf of the guard being overwritten, then takes over the other's duty and
    // clears it there, so the moved-from guard doesn't flush again.
    if (active_) flush(std::chrono::seconds(1));
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  if (active_) flush(std::chrono::seconds(1));
}

fs::path log_dir() { return sys::folders::home() / "Library" / "Logs" / "Brivane"; }

common::Result<WriterGuard> try_init() {
  std::lock_guard lock(g_setup_mutex);
  // Checked under the lock, so two concurrent calls can't start two writers.
  if (g_writer.load(std::memory_order_acquire)) return WriterGuard(true);

  fs::path dir = log_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows when the file is opened
  auto w = FileWriter::start(dir, std::string(kFilePrefix), today());
  if (!w) return std::unexpected(std::move(w.error()));

  // Begins as an error, so an absent variable and one that doesn't parse both reach the default
  // below.
  common::Result<filter::Filter> parsed = common::fail(common::Error());
  if (auto from_env = sys::environment::get_unicode(kFilterVariable)) parsed = filter::parse(*from_env);
  if (!parsed) parsed = filter::parse(kDefaultFilter);
  auto* f = new filter::Filter(std::move(*parsed));

  auto no_color = sys::environment::get("NO_COLOR");
  g_color.store(!(no_color && !no_color->empty()), std::memory_order_relaxed);
  // The writer goes in before the filter: a thread that sees the new filter through its acquire
  // load also sees the writer, so the first events that pass aren't missing from the file.
  g_writer.store(*w, std::memory_order_release);
  g_filter.store(f, std::memory_order_release);
  detail::g_max_level.store(f->max_level(), std::memory_order_release);
  return WriterGuard(true);
}

WriterGuard init() {
  auto g = try_init();
  if (!g) {
    std::string text = fmt::format("initializing rolling file appender failed: {}\n", g.error().chain());
    write_stderr(text);
    // Ends at once, without running destructors or exit handlers.
    std::_Exit(101);
  }
  return std::move(*g);
}

common::Result<std::string> set_level(std::string_view text) {
  std::string_view t = trim_ascii(text);
  // Catches only blank text; "," gets through and fails in the parser with "no directive".
  if (t.empty()) return common::fail("empty level");
  auto parsed = filter::parse(t);
  if (!parsed)
    return common::fail(
        common::Error::with_cause_shown(fmt::format("invalid filter `{}`", t), std::move(parsed.error())));
  // Taken after parsing, so a bad text leaves the running filter untouched and the lock is held
  // only for the swap.
  std::lock_guard lock(g_setup_mutex);
  const filter::Filter* old = g_filter.load(std::memory_order_acquire);
  if (!old) return common::fail("logging is not initialised");
  auto* f = new filter::Filter(std::move(*parsed));
  // Publish the filter before raising the fast-path bound, so that a more verbose bound never
  // lets events reach a filter that has not been published yet.
  g_filter.store(f, std::memory_order_release);
  detail::g_max_level.store(f->max_level(), std::memory_order_release);
  retire(old);
  return std::string(t);
}

bool flush(std::chrono::milliseconds timeout) {
  FileWriter* w = g_writer.load(std::memory_order_acquire);
  return w && w->flush(timeout);
}

uint64_t dropped_lines() {
  FileWriter* w = g_writer.load(std::memory_order_acquire);
  return w ? w->dropped() : 0;
}

}  // namespace logging
