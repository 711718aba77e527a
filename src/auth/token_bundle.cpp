/*
 * Reads the website's token replies and their expiry text. A body is parsed twice: a first pass
 * over the parse events looks for repeated keys, which the built JSON value no longer shows, and a
 * second builds that value, from which the members are copied until one fails. The expiry stays
 * text in the bundle; parse_expiry is a separate step that walks such a text left to right and
 * turns it into seconds by calendar arithmetic.
 */
#include "auth/token_bundle.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"

namespace auth {

namespace {

using Json = nlohmann::ordered_json;

// Finds a key given twice in the reply object or in its "user" object (other values are
// ignored whole, as their keys are). Builds nothing.
class DuplicateKeys final : public nlohmann::json_sax<Json> {
 public:
  // Set only when a repeated key stopped the parse and left empty by a syntax error, which is how
  // the caller tells the two apart.
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // In {"user":{"x":{"id":1,"id":2}}} the innermost object opens with two frames on the stack,
    // so it is no record and its repeated id passes. Arrays push a frame too, so objects inside a
    // "user" array are not checked either.
    bool record = stack_.empty() || (stack_.size() == 1 && stack_[0].object && stack_[0].last_key == "user");
    stack_.push_back(Frame{true, record, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Set before the value's own event, since start_object needs it to recognise "user".
    f.last_key = k;
    if (f.record && !f.keys.insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{false, false, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Makes sax_parse return false; the parser's message, which can quote the input, is left out of
  // the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    bool record;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack_;
};

using common::json::MemberError;
using common::json::Mismatch;

// A member of the reply that is missing or of another type, in the reply reader's words;
// `expected` names the type asked for ("a string").
std::string unreadable(const MemberError& e, std::string_view expected) {
  if (e.missing()) return fmt::format("missing field `{}`", e.key);
  return fmt::format("invalid type for `{}`: expected {}", e.key, expected);
}

common::Result<const Json*> required(const Json& obj, std::string_view key) {
  const Json* v = common::json::find_member(obj, key);
  if (!v) return common::failf("missing field `{}`", key);
  return v;
}

common::Result<std::string> text(const Json& obj, std::string_view key) {
  return common::json::worded(common::json::member<std::string>(obj, key),
                              [](const MemberError& e) { return unreadable(e, "a string"); });
}

template <class Int>
common::Result<Int> integer(const Json& obj, std::string_view key) {
  return common::json::worded(common::json::member<Int>(obj, key), [](const MemberError& e) {
    // A number that does not fit Int gets a message with the bounds, -2147483648 to 2147483647 for
    // the role.
    if (!e.missing() && e.mismatch->kind == Mismatch::Kind::Range)
      return fmt::format("invalid value for `{}`: expected an integer from {} to {}", e.key,
                         std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    return unreadable(e, "an integer");
  });
}

common::Result<WebUser> read_user(const Json& v) {
  if (!v.is_object()) return common::fail("invalid type for `user`: expected an object");
  WebUser u;
  TRY(u.id, integer<int64_t>(v, "id"));
  TRY(u.login, text(v, "login"));
  TRY(u.nickname, text(v, "nickname"));
  TRY(u.role, integer<int32_t>(v, "role"));
  if (common::json::find_member(v, "betaAccess")) {
    TRY(u.beta_access, common::json::worded(common::json::member<bool>(v, "betaAccess"),
                                            [](const MemberError& e) { return unreadable(e, "a boolean"); }));
  }
  return u;
}

}  // namespace

common::Result<TokenBundle> read_token_bundle(std::string_view body) {
  DuplicateKeys dup;
  bool well_formed = Json::sax_parse(body, &dup);
  // Tested before well_formed: a repeated key also makes sax_parse return false and would
  // otherwise be reported as broken JSON.
  if (dup.duplicate) return common::failf("duplicate field `{}`", *dup.duplicate);
  if (!well_formed) return common::fail("the reply is not JSON");
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded()) return common::fail("the reply is not JSON");
  if (!v.is_object()) return common::fail("invalid type: expected a token reply object");

  TokenBundle b;
  TRY(b.access_token, text(v, "accessToken"));
  TRY(b.refresh_token, text(v, "refreshToken"));
  TRY(b.access_expires_at, text(v, "accessExpiresAt"));
  TRY(const Json* user, required(v, "user"));
  TRY(b.user, read_user(*user));
  return b;
}

http::ApiResult<TokenBundle> token_bundle_from_reply(const http::Response& reply) {
  // Read from the body itself, where a duplicate key still shows.
  return http::handle_response_as<TokenBundle>(reply, [&](const http::Json&) -> common::Result<TokenBundle> {
    // A 204 has no body: null, which is no token reply.
    if (reply.status == 204) return common::fail("invalid type: null, expected a token reply");
    return read_token_bundle(reply.body);
  });
}

// ---- expiry --------------------------------------------------------------------------------

namespace {

// A forward-only reader over text it does not own. A refused eat or digits leaves the position
// unchanged, so the caller can try another form.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // Exactly `n` digits.
  std::optional<int> digits(int n) {
    if (i_ + static_cast<size_t>(n) > s_.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(n);
    return v;
  }
  void skip_digits() {
    while (peek_digit()) ++i_;
  }
  // Has no bounds check: call it only after a peek has matched.
  char next() { return s_[i_++]; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March so that a leap day comes last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 2 / 5 + 0 = 0, and 29 February gives 1685 /
  // 5 + 28 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself, era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> parse_expiry(std::string_view text) {
  Cursor c(text);
  auto year = c.digits(4);
  if (!year) return std::nullopt;
  // A dash here picks the extended form, which then requires the second dash and the colon after
  // the hour; otherwise the compact form is read, as in 20240131T1200Z.
  bool extended = c.eat('-');
  auto month = c.digits(2);
  if (!month || (extended && !c.eat('-'))) return std::nullopt;
  auto day = c.digits(2);
  // The month's range is tested before days_in_month, which uses it as a table index.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;

  if (!(c.eat('T') || c.eat('t') || (extended && c.eat(' ')))) return std::nullopt;
  auto hour = c.digits(2);
  if (!hour || (extended && !c.eat(':'))) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute) return std::nullopt;
  int second = 0;
  // In the compact form nothing marks the seconds, so a digit right after the minutes starts them.
  if (extended ? c.eat(':') : c.peek_digit()) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    second = *s;
    if (c.eat('.') || c.eat(',')) {
      if (!c.peek_digit()) return std::nullopt;
      c.skip_digits();  // the fraction is dropped
    }
  }
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second counts as the second before it

  if (c.done()) return std::nullopt;  // no offset: local time, which is refused
  int offset = 0;
  if (c.eat('Z') || c.eat('z')) {
    offset = 0;
  } else if (c.peek('+') || c.peek('-')) {
    int sign = c.next() == '-' ? -1 : 1;
    auto oh = c.digits(2);
    if (!oh) return std::nullopt;
    int om = 0;
    if (c.eat(':')) {
      auto m = c.digits(2);
      if (!m) return std::nullopt;
      om = *m;
    } else if (c.peek_digit()) {
      auto m = c.digits(2);
      if (!m) return std::nullopt;
      om = *m;
    }
    if (*oh > 23 || om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;

  int64_t days = days_from_civil(*year, *month, *day);
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - offset;
}

}  // namespace auth
