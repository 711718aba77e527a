/*
 * Keeps the running clients in one short vector that each lookup scans from the front. Callers get
 * copies, which stay valid after a release but do not follow later changes. Ids are reused once
 * freed, while each allocation draws a new session text.
 */
#include "gamelink/instances.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace gamelink {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSessionLength = 10;
}  // namespace

// May run for each session: sodium_init returns 1 when the library is already set up, and only a
// negative result aborts.
std::string new_session_text() {
  // The generator cannot work without its seed source; a launcher in that state must not hand
  // out guessable sessions.
  if (sodium_init() < 0) std::abort();
  std::string s(kSessionLength, '\0');
  // randombytes_uniform draws an index from 0 to 61 without the bias a plain remainder would
  // bring.
  for (char& c : s) c = kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return s;
}

// The caller must hold `mu_`; locking it again here would be undefined, as std::mutex is not
// recursive.
Allocated InstanceTable::add_locked(InstanceOwner owner) {
  // With 0, 1 and 3 in use the search stops at 2.
  uint32_t id = 0;
  while (std::any_of(list_.begin(), list_.end(), [&](const Instance& i) { return i.id == id; })) ++id;
  Instance inst;
  inst.session = new_session_text();
  inst.login = std::move(owner.login);
  inst.nickname = std::move(owner.nickname);
  inst.language = std::move(owner.language);
  inst.channel = std::move(owner.channel);
  inst.user_id = owner.user_id;
  inst.id = id;
  // Copied, not moved, because the session is still read for the return value.
  list_.push_back(inst);
  return {id, inst.session};
}

Allocated InstanceTable::allocate(InstanceOwner owner) {
  std::lock_guard l(mu_);
  return add_locked(std::move(owner));
}

std::optional<Allocated> InstanceTable::allocate_sole(InstanceOwner owner) {
  std::lock_guard l(mu_);
  for (const Instance& i : list_)
    if (i.channel == owner.channel) return std::nullopt;
  return add_locked(std::move(owner));
}

std::optional<Instance> InstanceTable::by_session(std::string_view session) const {
  std::lock_guard l(mu_);
  for (const Instance& i : list_)
    if (i.session == session) return i;
  return std::nullopt;
}

std::optional<Instance> InstanceTable::by_id(uint32_t id) const {
  std::lock_guard l(mu_);
  for (const Instance& i : list_)
    if (i.id == id) return i;
  return std::nullopt;
}

// Token and expiry change under one lock, so no reader pairs a new token with an old expiry.
void InstanceTable::set_game_token(std::string_view session, std::string token, int64_t expiry) {
  std::lock_guard l(mu_);
  for (Instance& i : list_) {
    if (i.session == session) {
      i.game_token = std::move(token);
      i.game_token_expiry = expiry;
      return;
    }
  }
}

size_t InstanceTable::count_for_channel(std::string_view channel) const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(
      std::count_if(list_.begin(), list_.end(), [&](const Instance& i) { return i.channel == channel; }));
}

void InstanceTable::release(uint32_t id) {
  std::lock_guard l(mu_);
  std::erase_if(list_, [&](const Instance& i) { return i.id == id; });
}

std::vector<Instance> InstanceTable::snapshot() const {
  std::lock_guard l(mu_);
  return list_;
}

}  // namespace gamelink
