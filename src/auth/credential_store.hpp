// Where a secret outlives the process: items by service and account. The launcher uses the
// desktop's Secret Service (libsecret); tests and brivane-harness use the in-memory store.
// There is no plaintext fallback: a store that cannot be reached fails its writes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace auth {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The item's secret; none when there is no such item. An error when the store cannot be
  // asked.
  virtual common::Result<std::optional<std::string>> load(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual common::Status save(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the item; no such item is success.
  virtual common::Status remove(std::string_view service, std::string_view account) = 0;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  common::Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override;
  common::Status save(std::string_view service, std::string_view account, std::string_view secret) override;
  common::Status remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The user's default Secret Service collection, through libsecret. Items carry the
// attributes "service" and "account". Blocking calls (D-Bus), made on tasks.
std::shared_ptr<CredentialStore> secret_service_store();

}  // namespace auth
