// The game clients this launcher started: one `Instance` each, with the small id passed on the
// game's command line and the random session text the client presents on the game link.
//
// One table per process, shared by the game launch (allocates, counts), its child-wait task
// (releases) and the game link handler (reads, caches game tokens). Every operation takes the
// table's mutex for its whole duration and never waits on anything else. Nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gamelink {

struct Instance {
  std::string session;  // 10 letters and digits, drawn with a cryptographically seeded generator
  std::string login;
  std::string nickname;
  std::string language;
  std::string channel;  // "live" or "beta"
  std::optional<std::string> game_token;
  int64_t game_token_expiry = 0;  // Unix seconds; meaningful while game_token is present
  int64_t user_id = 0;
  uint32_t id = 0;
};

struct Allocated {
  uint32_t id = 0;
  std::string session;
};

// The player an instance is started for.
struct InstanceOwner {
  int64_t user_id = 0;
  std::string login;
  std::string nickname;
  std::string language;
  std::string channel;
};

class InstanceTable {
 public:
  // Adds an instance with the smallest id no current instance uses, a fresh session and no
  // game token.
  Allocated allocate(InstanceOwner owner);
  // The same, refused (none) when an instance of the owner's channel exists: the check and the
  // addition under one hold of the mutex, so two launches cannot both pass it.
  std::optional<Allocated> allocate_sole(InstanceOwner owner);

  // A copy of the first instance whose session equals `session` byte for byte.
  std::optional<Instance> by_session(std::string_view session) const;
  // A copy of the first instance with that id.
  std::optional<Instance> by_id(uint32_t id) const;
  // Stores the token in the first instance with that session (replacing an earlier one);
  // nothing when no instance has it.
  void set_game_token(std::string_view session, std::string token, int64_t expiry);
  size_t count_for_channel(std::string_view channel) const;
  // Removes every instance with that id; the others keep their order.
  void release(uint32_t id);

  // A copy of the whole table, in allocation order.
  std::vector<Instance> snapshot() const;

 private:
  Allocated add_locked(InstanceOwner owner);

  mutable std::mutex mu_;
  std::vector<Instance> list_;
};

// 10 characters drawn uniformly from A-Z, a-z and 0-9.
std::string new_session_text();

}  // namespace gamelink
