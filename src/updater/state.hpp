// The self-update status as the pages see it, and its one holder.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace updater {

struct UpdaterStatus {
  std::string current_version;  // the running launcher's version
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  bool min_version_violation = false;
  bool auto_installing = false;
  bool installing = false;
  uint64_t bytes_done = 0;
  std::optional<uint64_t> bytes_total;
  bool finished = false;
  std::optional<std::string> error;
  // The running launcher lies in its own application folder, which an install replaces; a
  // copy put elsewhere (by a package, by hand) cannot update itself.
  bool can_self_update = true;

  // The eleven keys in order, absent values as null.
  nlohmann::ordered_json to_json() const;
};

// Every change goes through `mutate`, which answers a copy of the changed status.
class UpdaterState {
 public:
  explicit UpdaterState(std::string current_version);
  UpdaterStatus copy() const;
  UpdaterStatus mutate(const std::function<void(UpdaterStatus&)>& change);

 private:
  mutable std::mutex mu_;
  UpdaterStatus status_;
};

}  // namespace updater
