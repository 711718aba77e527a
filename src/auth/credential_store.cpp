/*
 * Implements one storage contract twice: over a map in memory, and over the desktop's Secret
 * Service. In both, an item is found by its service and account, a missing item is a normal
 * result, and a mutex per store object lets one operation run at a time. The second store also
 * translates between C++ values and libsecret's C interface, turning its GError reports into the
 * program's own errors.
 */
#include "auth/credential_store.hpp"

#include <libsecret/secret.h>

namespace auth {

// ---- in memory -----------------------------------------------------------------------------

common::Result<std::optional<std::string>> MemoryCredentialStore::load(std::string_view service,
                                                                       std::string_view account) {
  std::lock_guard lock(mu_);
  // Service and account form a pair rather than one joined string, so ("a b", "c") and ("a", "b
  // c") remain different items.
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  // Returns a copy made under the lock, so a later save or remove cannot affect what the caller
  // holds.
  return std::optional<std::string>(it->second);
}

common::Status MemoryCredentialStore::save(std::string_view service, std::string_view account,
                                           std::string_view secret) {
  std::lock_guard lock(mu_);
  // Indexing creates a missing entry and the assignment replaces an existing one, so both cases of
  // a save are covered.
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

common::Status MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // Erasing an absent key does nothing, which gives the success promised for a missing item.
  items_.erase({std::string(service), std::string(account)});
  return {};
}

// ---- Secret Service ------------------------------------------------------------------------

namespace {

const SecretSchema* schema() {
  // Static because libsecret is given its address; it is built once, on first use. With
  // SECRET_SCHEMA_NONE the schema name takes part in matching, so changing the name or the
  // attribute names would leave items already saved out of reach. The entry with a null name ends
  // the attribute list.
  static const SecretSchema s = {"com.brivane.launcher.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Accepts a null error, which `save` can pass when the call reports failure without details; the
// fallback then supplies the text.
common::Error error_of(const GError* e, std::string_view fallback) {
  return common::Error(e && e->message ? std::string(e->message) : std::string(fallback));
}

class SecretServiceStore final : public CredentialStore {
 public:
  common::Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    // The C calls need NUL-terminated text, which a string_view does not promise, hence the
    // copies. They are made before the lock to keep the locked part short.
    std::string svc(service), acc(account);
    std::lock_guard lock(mu_);
    // g_autoptr frees the error on every way out. It must start as null, because the test after
    // the call reads it to learn whether something failed.
    g_autoptr(GError) error = nullptr;
    // The attributes are variadic name and value pairs closed by a null; without that last
    // argument the call would read past the list.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(), "account",
                                                acc.c_str(), nullptr);
    // A null secret is returned both for a failure and for a missing item, so the error has to be
    // tested first. In the other order a failed lookup would pass for "no such item".
    if (error) return common::fail(error_of(error, "Secret Service lookup failed"));
    if (!secret) return std::optional<std::string>{};
    // Copied before the release below, since libsecret owns the form of this buffer and it must go
    // back through secret_password_free, not free or delete.
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  common::Status save(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string svc(service), acc(account), data(secret);
    std::string label = svc + " " + acc;
    std::lock_guard lock(mu_);
    g_autoptr(GError) error = nullptr;
    // An item with the same attributes is replaced, not doubled. The label is only the name shown
    // to the user in a keyring tool; lookups go by the attributes.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), data.c_str(), nullptr,
                                             &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    std::fill(data.begin(), data.end(), '\0');
    if (error || !ok) return common::fail(error_of(error, "Secret Service refused the item"));
    return {};
  }

  common::Status remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    std::lock_guard lock(mu_);
    g_autoptr(GError) error = nullptr;
    // The returned flag is left aside on purpose: false without an error means that nothing
    // matched, which counts as success here.
    secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (error) return common::fail(error_of(error, "Secret Service delete failed"));
    return {};
  }

 private:
  // libsecret's synchronous calls each run a private main loop; one at a time keeps them
  // from interleaving on the shared service connection.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace auth
