// The update feed: a JSON release description at the feed's address.
//
//   {"version": "1.3.0",                       semantic version of the release
//    "notes": "…",                             optional text (or null)
//    "pub_date": "2025-05-01T12:00:00Z",       optional text (or null)
//    "platforms": {
//      "macos-x86_64": {"url": "https://…/Lunvar-1.3.0.tar.gz",
//                       "signature": "…"}}}    the archive's minisign signature file, as its
//                                              text or as the Base64 of it
//
// Unknown keys are ignored. A feed answered with status 204 offers nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace updater {

// The platform target the launcher reads from "platforms".
inline constexpr std::string_view kPlatformTarget = "macos-x86_64";

struct Release {
  std::string version;  // as the feed writes it
  Semver semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;  // the archive: a gzip-compressed tar of the application folder
  minisign::Signature signature;
};

// Reads a feed's body for `target`. Errors name what is wrong ("feed: missing field
// `version`", "feed: no archive for macos-x86_64", ...).
common::Result<Release> parse_feed(std::string_view body, std::string_view target = kPlatformTarget);

// The version named by a signature's trusted comment: its one "version:" field (fields are
// separated by tabs or spaces, as in "version:1.3.0" or minisign's own
// "timestamp:1714564800\tfile:Lunvar-1.3.0.tar.gz\tversion:1.3.0"). Errors: no such field, or
// more than one, or an empty one.
common::Result<std::string> version_in_trusted_comment(std::string_view comment);

// Refuses a release whose version is not the one its signature vouches for: the trusted
// comment must verify with `key` and name exactly the feed's version. The feed itself is not
// signed, so without this a feed could announce any version over a genuine older archive.
common::Status check_signed_version(const Release& release, const minisign::PublicKey& key);

// Update addresses must be https; plain http is accepted only for a loopback host (tests and
// the demo). Answers why an address is refused.
std::optional<std::string> refuse_update_url(std::string_view url);

}  // namespace updater
