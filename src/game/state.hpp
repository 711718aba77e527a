// The game status record that the pages receive on "game://status" and as the answer of
// `game_status`: what a channel's game is doing or is, with download figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "game/paths.hpp"

namespace game::state {

inline constexpr std::string_view kStatusEvent = "game://status";

namespace kind {
struct Unknown {};
struct NotInstalled {};
struct Downloading {
  std::string version;
};
struct Update {
  std::string from;
  std::string to;
  uint64_t deltaBytes = 0;
};
struct Verifying {};
struct Ready {
  std::string version;
};
struct Running {
  std::string version;
  uint32_t instanceId = 0;
};
struct Error {
  std::string message;
};
}  // namespace kind

// Tagged union; JSON {"kind": "...", then the variant's keys in order}.
using GameState = std::variant<kind::Unknown, kind::NotInstalled, kind::Downloading, kind::Update, kind::Verifying,
                               kind::Ready, kind::Running, kind::Error>;

struct GameProgress {
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  double bytesPerSec = 0.0;
  uint32_t chunksDone = 0;
  uint32_t chunksTotal = 0;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const GameProgress&, const GameProgress&) = default;
};

struct GameStatusEvent {
  GameState state;
  std::optional<GameProgress> progress;
  bool manifestOffline = false;
  Channel channel;

  // {"state", "progress" (null when absent), "manifestOffline", "channel"}.
  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json to_json(const GameState& state);

// An event with no progress and manifestOffline false.
GameStatusEvent event(Channel channel, GameState state);

}  // namespace game::state

namespace game {
using state::GameProgress;
using state::GameState;
using state::GameStatusEvent;
}  // namespace game
