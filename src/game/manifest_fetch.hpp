// Where each channel's release manifest is published, and fetching it with its detached
// signature: the signature is checked over the exact bytes before anything is parsed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "game/cdn_token.hpp"
#include "game/install.hpp"
#include "game/paths.hpp"

namespace game::manifest_fetch {

using install::VerifiedManifest;

// BRIVANE_GAME_MANIFEST_URL (live) or BRIVANE_GAME_BETA_MANIFEST_URL (beta) when set and valid
// UTF-8, unchanged (even empty); else "https://{channel CDN host}/manifest-latest.json" (live)
// or ".../manifest-beta.json" (beta). Read at every call; never fails.
std::string manifest_url_for(Channel channel);

// What one manifest fetch may take: bodies beyond the caps end the fetch, and so does a
// transfer that stalls (fewer than `low_speed_bytes` a second for `low_speed_time`). A transfer
// that keeps coming has no time limit: a large release's text takes minutes on a slow line.
// The manifest cap leaves room for a million files of the usual path lengths (about 650 bytes
// of text each); the text is received into a mapping that costs only the pages it fills.
struct FetchLimits {
  uint64_t max_manifest_bytes = uint64_t{1} << 30;
  uint64_t max_signature_bytes = 1024;
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

// GETs the channel's manifest, then its signature (the address + ".sig"), both through
// `token->apply` when a token is given, on a client of its own (no time-outs, no user agent),
// checks the signature and reads the manifest. Blocking; nothing is retried or written.
// Errors: "GET {address}" over the client's text (no reply), "HTTP status client error
// ({code} {reason}) for url ({address})", "HTTP status server error (...) for url (...)", the
// signature check's texts, "manifest JSON parse failed" over the reader's error. Addresses in
// errors never carry the token query.
// A body cut off by a cap or a time limit fails with "error reading response body for url
// ({address})" over the client's text.
common::Result<VerifiedManifest> fetch_and_verify_manifest_for(Channel channel, const CdnToken* token,
                                                               const FetchLimits& limits = {});

}  // namespace game::manifest_fetch
