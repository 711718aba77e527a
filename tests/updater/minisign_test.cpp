/*
 * Checks signature handling against keys and signatures made during the tests. check() takes both
 * as text, parses them and verifies the message file twice, once from memory and once through a
 * descriptor, so each call also compares the two routes. Because it reads message_ afresh, a test
 * tampers with the file by rewriting it and must restore it before the next step.
 */
#include "updater/minisign.hpp"
#include "sys/build_config.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace updater_test;
using updater::minisign::PublicKey;
using updater::minisign::Signature;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    message_ = tmp_ / "Lunvar-1.3.0.tar.gz";
    // The explicit length keeps the zero byte: 21 characters of text and three control bytes make
    // 24. Without it the string would end at the zero.
    write_text(message_, std::string("update archive bytes \x00\x01\x02", 24) + std::string(300000, 'x'));
    keys_ = dev_keys();
  }

  // Verifies a signature text against a key text over the message file, both in memory and
  // through a descriptor; the two must agree.
  common::Status check(const std::string& key_text, const std::string& sig_text) {
    auto key = PublicKey::parse(key_text);
    if (!key) return common::fail(key.error());
    auto sig = Signature::parse(sig_text);
    if (!sig) return common::fail(sig.error());
    auto whole = updater::minisign::verify(*key, *sig, read_text(message_));
    auto fd = common::Fd::open(message_, O_RDONLY);
    EXPECT_TRUE(fd);
    auto streamed = updater::minisign::verify_fd(*key, *sig, *fd);
    // The two routes must agree on refusal as well as on success; only the in-memory result, with
    // its error, goes back to the caller.
    EXPECT_EQ(bool(whole), bool(streamed));
    return whole;
  }

  TempDir tmp_;
  fs::path message_;
  KeyPair keys_;
};

TEST_F(MinisignTest, ConfiguredKeyIsTheBase64OfTheKeyFile) {
  std::string configured = keys_.pubkey_b64();
  // The key file is 113 bytes: a comment line of 55, a key line of 56 and two line ends. Base64
  // turns each started group of three into four characters, so 38 groups give 152.
  EXPECT_EQ(configured.size(), 152u);
  auto from_b64 = PublicKey::parse(configured);
  auto from_file = PublicKey::parse(read_text(keys_.pub));
  // Cuts off the comment line, leaving the bare key line with its line end, the third form that
  // must parse to the same key.
  std::string key_line = read_text(keys_.pub).substr(read_text(keys_.pub).find('\n') + 1);
  auto from_line = PublicKey::parse(key_line);
  ASSERT_TRUE(from_b64 && from_file && from_line) << (from_b64 ? "" : from_b64.error().chain());
  EXPECT_EQ(from_b64->key, from_file->key);
  EXPECT_EQ(from_b64->key, from_line->key);
  // The id as minisign prints it in the comment line.
  EXPECT_NE(read_text(keys_.pub).find(from_b64->id_text()), std::string::npos);
}

TEST_F(MinisignTest, SignaturesOfTheMinisignToolVerify) {
  // The legacy form signs the file's bytes directly, the prehashed one signs their BLAKE2b hash,
  // so each takes its own path through verification.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = sign(keys_, message_, legacy, "timestamp:1700000000\tfile:Lunvar-1.3.0.tar.gz");
    auto parsed = Signature::parse(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:Lunvar-1.3.0.tar.gz");

    EXPECT_TRUE(check(keys_.pubkey_b64(), sig));
    EXPECT_TRUE(check(keys_.pubkey_b64(), base64(sig)));  // the feed may carry it in Base64
    // The untrusted comment is not covered by anything.
    std::string other_comment = "untrusted comment: anything at all" + sig.substr(sig.find('\n'));
    EXPECT_TRUE(check(keys_.pubkey_b64(), other_comment));
  }
}

TEST_F(MinisignTest, TamperingFails) {
  KeyPair other = generate_keys(tmp_.path(), "other");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = sign(keys_, message_, legacy);
    // Kept so that the file can be restored after the first step; otherwise the later refusals
    // could come from the changed byte.
    std::string original = read_text(message_);

    // One changed byte of the file.
    std::string changed = original;
    changed[changed.size() / 2] ^= 0x01;
    write_text(message_, changed);
    auto r = check(keys_.pubkey_b64(), sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the signature does not match the file");
    write_text(message_, original);

    // Another key.
    r = check(other.pubkey_b64(), sig);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("another key"), std::string::npos) << r.error().message();

    // A changed trusted comment.
    size_t at = sig.find("trusted comment: ", sig.find('\n')) + 17;
    std::string forged = sig;
    forged.insert(at, "x");
    r = check(keys_.pubkey_b64(), forged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the trusted comment does not match its signature");

    // The signature of another key with this key's id put in (the id alone proves nothing).
    std::string theirs = sign(other, message_, legacy);
    auto mine = Signature::parse(sig), their = Signature::parse(theirs);
    ASSERT_TRUE(mine && their);
    // With the id matching, the check for another key no longer stops it, and the refusal has to
    // come from the signature itself.
    their->key_id = mine->key_id;
    auto key = PublicKey::parse(keys_.pubkey_b64());
    EXPECT_FALSE(updater::minisign::verify(*key, *their, original));
  }
}

TEST_F(MinisignTest, MalformedTextsAreRefused) {
  std::string sig = sign(keys_, message_);
  auto line = [&](int n) {
    std::vector<std::string> lines;
    std::stringstream s(sig);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines.at(static_cast<size_t>(n));
  };
  // Most entries are the good signature with one part spoiled, so that fault alone can cause the
  // refusal. The "XX" line, for example, decodes to the right 74 bytes and differs in its
  // algorithm mark.
  const std::string bad_sigs[] = {
      "",
      "not a signature",
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n",                                               // three lines
      line(0) + "\n" + line(1).substr(0, 40) + "\n" + line(2) + "\n" + line(3) + "\n",                // short
      line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n",                              // not trusted
      line(0) + "\n" + base64("XX" + std::string(72, 'a')) + "\n" + line(2) + "\n" + line(3) + "\n",  // algorithm
      line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(3) + " \n",                             // blank in Base64
  };
  for (const auto& s : bad_sigs) EXPECT_FALSE(Signature::parse(s)) << s;

  // "RWQ=" decodes to just two bytes, far short of a key. The "Xd" entry has the full 42 bytes, so
  // its length is right and only the algorithm mark is wrong.
  const std::string bad_keys[] = {"", "RWQ=", base64("untrusted comment: x\nRWQ=\n"),
                                  base64("untrusted comment: x\n" + base64("Xd" + std::string(40, 'k')) + "\n"),
                                  std::string(152, 'A')};
  for (const auto& k : bad_keys) EXPECT_FALSE(PublicKey::parse(k)) << k;
  // The built-in key of this build is a valid one.
  EXPECT_TRUE(PublicKey::parse(std::string(sys::build_config::updater_pubkey)));
}

}  // namespace
