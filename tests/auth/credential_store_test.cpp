// The credential stores: the in-memory one, and the Secret Service one for real (run by
// secret_service_test.py inside a private D-Bus session with an unlocked keyring).
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/credential_store.hpp"
#include "auth/session.hpp"

namespace {

// Stores, reads, replaces and deletes the refresh-token item.
void round_trip(auth::CredentialStore& store) {
  const auto svc = auth::kCredentialService, acc = auth::kCredentialAccount;
  // Besides checking that a missing item is no error, this clears an item left in a real keyring,
  // so that the load below starts from nothing.
  ASSERT_TRUE(store.remove(svc, acc).has_value()) << "deleting a missing item is no error";
  auto none = store.load(svc, acc);
  ASSERT_TRUE(none.has_value()) << none.error().chain();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(store.save(svc, acc, "rt-1 é").has_value());
  // This second item has the same service and another account, so the checks below show that
  // saving and removing go by account too.
  ASSERT_TRUE(store.save(svc, "other-account", "unrelated").has_value());
  ASSERT_TRUE(store.save(svc, acc, "rt-2").has_value());
  // The later save must replace the earlier value, not add a second item beside it.
  EXPECT_EQ(store.load(svc, acc).value(), "rt-2");

  ASSERT_TRUE(store.remove(svc, acc).has_value());
  EXPECT_EQ(store.load(svc, acc).value(), std::nullopt);
  EXPECT_EQ(store.load(svc, "other-account").value(), "unrelated");
  // Removes the last item, leaving nothing from this run in the store.
  ASSERT_TRUE(store.remove(svc, "other-account").has_value());
}

TEST(MemoryCredentialStore, RoundTrip) {
  auth::MemoryCredentialStore store;
  round_trip(store);
}

TEST(SecretServiceStore, RoundTrip) {
  // Only the variable's presence counts; even an empty value runs the test.
  if (!std::getenv("BRIVANE_SECRET_SERVICE_SESSION"))
    GTEST_SKIP() << "needs a private D-Bus session with a keyring (secret_service_test.py runs it)";
  auto store = auth::secret_service_store();
  round_trip(*store);
}

TEST(SecretServiceStore, WritesFailWithoutAService) {
  if (!std::getenv("BRIVANE_SECRET_SERVICE_ABSENT"))
    GTEST_SKIP() << "needs an environment without a session bus (secret_service_test.py runs it)";
  auto store = auth::secret_service_store();
  auto saved = store->save(auth::kCredentialService, auth::kCredentialAccount, "rt");
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().message().empty());
  // With no service, a load must be an error and not an empty result, which would read as "nothing
  // stored".
  EXPECT_FALSE(store->load(auth::kCredentialService, auth::kCredentialAccount).has_value());
}

}  // namespace
