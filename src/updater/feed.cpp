/*
 * Turns a feed's JSON body into a Release for one platform and holds the rules that decide whether
 * it may be used. Parsing stops at the first error, so a returned Release has a semantic version,
 * an accepted archive address and a well-formed signature. Well-formed is not verified: that needs
 * the public key and happens in the separate version check, which reads the version out of the
 * signature's trusted comment and compares it with the feed's.
 */
#include "updater/feed.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "http/transfer.hpp"
#include "settings/settings.hpp"

namespace updater {

namespace {

using Json = nlohmann::ordered_json;

// A member of the feed's object `where` that is missing or of another type, in the feed's words.
std::string unreadable(std::string_view where, const common::json::MemberError& e) {
  if (e.missing()) return fmt::format("{}: missing field `{}`", where, e.key);
  return fmt::format("{}: `{}`: {}", where, e.key, e.mismatch->text);
}

common::Result<std::string> text_member(const Json& obj, std::string_view key, std::string_view where) {
  return common::json::worded(common::json::member<std::string>(obj, key),
                              [&](const auto& e) { return unreadable(where, e); });
}

common::Result<std::optional<std::string>> optional_text_member(const Json& obj, std::string_view key) {
  return common::json::worded(common::json::optional_member<std::string>(obj, key),
                              [](const auto& e) { return unreadable("feed", e); });
}

// Expects the bare host, with brackets for IPv6 and no port. Only names that cannot resolve
// elsewhere may pass, so a mere "127." prefix is not enough: "127.0.0.1.example.com" fails at its
// first letter.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad (libcurl normalises the other forms to it).
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

// The result is the reason for refusal, so an empty optional means accepted. An address that
// cannot be split into its parts is refused with the parser's own message.
std::optional<std::string> refuse_update_url(std::string_view url) {
  auto parts = http::url_origin(url);
  if (!parts) return parts.error().message();
  if (parts->scheme == "https") return std::nullopt;
  if (is_loopback_host(parts->host)) return std::nullopt;
  return fmt::format("update addresses must use https (plain http only on loopback): {}", http::redact_url(url));
}

common::Result<std::string> version_in_trusted_comment(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  // A view into `comment`, copied only on return; being an optional, it tells "no field yet" from
  // a field with an empty value.
  std::optional<std::string_view> found;
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(i, end - i);
    if (field.starts_with(kField)) {
      if (found) return common::fail("the signature's trusted comment names more than one version");
      found = field.substr(kField.size());
    }
    // Steps past the separator. For "timestamp:1\tversion:1.3.0" the first field ends at 11, the
    // next starts at 12 and runs to the end at 25, and 26 stops the loop. Two separators in a row
    // give an empty field, which matches nothing.
    i = end + 1;
  }
  if (!found) return common::fail("the signature's trusted comment names no version (sign with -t \"version:X.Y.Z\")");
  if (found->empty()) return common::fail("the signature's trusted comment names an empty version");
  return std::string(*found);
}

common::Status check_signed_version(const Release& release, const minisign::PublicKey& key) {
  auto comment = minisign::verified_trusted_comment(key, release.signature);
  if (!comment) return common::fail(std::move(comment.error()).context("the update archive's signature check failed"));
  TRY(std::string signed_version, version_in_trusted_comment(*comment));
  // Compared as text, not as semantic versions, so the signer must write the version exactly as
  // the feed does: "v1.3.0" does not match "1.3.0".
  if (signed_version != release.version)
    return common::failf("the feed announces version {} but its archive is signed as version {}", release.version,
                         signed_version);
  return {};
}

common::Result<Release> parse_feed(std::string_view body, std::string_view target) {
  auto parsed = settings::parse_strict(body);
  if (!parsed) return common::fail(std::move(parsed.error()).context("feed is not JSON"));
  const Json& feed = *parsed;
  if (!feed.is_object()) return common::failf("feed: {}", common::json::invalid_type(feed, "a map"));

  Release r;
  TRY(r.version, text_member(feed, "version", "feed"));
  auto semver = Semver::parse(r.version);
  if (!semver) return common::fail(std::move(semver.error()).context("feed: `version`"));
  r.semver = std::move(*semver);
  TRY(r.notes, optional_text_member(feed, "notes"));
  TRY(r.pub_date, optional_text_member(feed, "pub_date"));

  auto platforms = feed.find("platforms");
  if (platforms == feed.end()) return common::fail("feed: missing field `platforms`");
  if (!platforms->is_object())
    return common::failf("feed: `platforms`: {}", common::json::invalid_type(*platforms, "a map"));
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return common::failf("feed: no archive for {}", target);
  if (!entry->is_object()) return common::failf("feed: `{}`: {}", target, common::json::invalid_type(*entry, "a map"));
  std::string where = fmt::format("feed: `{}`", target);
  TRY(r.url, text_member(*entry, "url", where));
  // Refused while parsing, so no caller receives a Release whose address breaks the rule.
  if (auto why = refuse_update_url(r.url)) return common::failf("{}: archive address refused: {}", where, *why);
  TRY(std::string sig_text, text_member(*entry, "signature", where));
  auto sig = minisign::Signature::parse(sig_text);
  if (!sig) return common::fail(std::move(sig.error()).context(where));
  r.signature = std::move(*sig);
  return r;
}

}  // namespace updater
