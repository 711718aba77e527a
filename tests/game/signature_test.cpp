/*
 * Checks detached signatures over serialized manifest bytes: one made with the development key
 * must verify for exactly those bytes and fail once a single space is appended to them.
 */
#include <gtest/gtest.h>

#include "support/signing.hpp"
#include "content_support.hpp"
#include "game/install.hpp"

namespace install = game::install;

TEST(ManifestSignature, BuiltInKeyIsTheDevelopmentKeyInAPlainBuild) {
  const std::string bytes = content_test::manifest_of({}).serialize();
  if (install::manifest_pubkey_hex() != testing_support::dev_public_key_hex())
    GTEST_SKIP() << "built with a release key";
  EXPECT_TRUE(install::verify_manifest_bytes(bytes, testing_support::dev_sign(bytes)));
  EXPECT_FALSE(install::verify_manifest_bytes(bytes + " ", testing_support::dev_sign(bytes)));
}
