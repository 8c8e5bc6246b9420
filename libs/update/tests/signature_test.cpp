/*
 * Tests reading the minisign public key and checking package signatures against it, using key
 * pairs that the minisign tool makes at test time. Each failure case expects a message that names
 * one cause: a changed package, a different key, or an edited trusted comment. A signature made in
 * legacy mode must also verify. The last test checks the same verification when the package is
 * read from an open file descriptor instead of from memory.
 */
#include "qvnimbrel/update/signature.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "minisign_keys.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/base/unique_fd.hpp"
#include "qvnimbrel/testing/environment.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::update {
namespace {

using qvn::testing::read_bytes;
using qvn::testing::write_bytes;

using testing::base64;
using testing::KeyPair;

TEST(UpdateKey, ReadsTheMinisignPublicKeyFile) {
  KeyPair pair;
  // A comment line (its key id in hex, without leading zeros) and the 56-character key line.
  const std::string file = read_bytes(pair.dir / "k.pub");
  const std::size_t first_end = file.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  // The key line is 56 characters plus its newline, which makes 57 bytes after the comment line.
  EXPECT_EQ(file.substr(first_end + 1).size(), 57u);
  EXPECT_TRUE(parse_update_key(pair.public_key_base64).ok());
  // Each rejected value shows one rule: the input must be valid base64, the file needs two lines,
  // and the second line must be a full key line, not a few base64 characters.
  for (const std::string& bad :
       {std::string("not base64!"), base64("one line only\n"), base64("comment\nRWQ=\n")}) {
    EXPECT_FALSE(parse_update_key(bad).ok()) << bad;
  }
}

TEST(VerifyPackage, GoodChangedOtherKeyEditedCommentLegacy) {
  KeyPair pair;
  KeyPair other;
  const MinisignKey key = *parse_update_key(pair.public_key_base64);
  const std::string package = "#!/bin/sh\necho new version\n";
  const std::string signature = pair.sign(package);

  EXPECT_TRUE(verify_package(key, signature, package).ok());

  std::string changed = package;
  // Flipping the low bit of a single byte is enough to make the signature fail.
  changed[3] ^= 1;
  auto result = verify_package(key, signature, changed);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "the update's signature did not verify: the signature does not match the package");

  // A signature from another key pair is reported by its key, not as a mismatch, so the key id is
  // compared before the signature is checked.
  result = verify_package(key, other.sign(package), package);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "the update's signature did not verify: the package was signed with another key");

  std::string edited = signature;
  // The trusted comment has its own signature, so changing "release 0.9.0" to "release 9.9.9"
  // (both 13 characters) fails even though the package signature still matches.
  edited.replace(edited.find("release 0.9.0"), 13, "release 9.9.9");
  result = verify_package(key, edited, package);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "the update's signature did not verify: the trusted "
            "comment does not match its signature");

  const std::string legacy = pair.sign(package, true);
  EXPECT_TRUE(verify_package(key, legacy, package).ok());
  EXPECT_FALSE(verify_package(key, legacy, changed).ok());

  // An empty text, a comment line alone, and four lines of no signature format must all fail
  // without a crash.
  for (const std::string& garbage :
       {std::string(), std::string("untrusted comment: x\n"), std::string("a\nb\nc\nd\n")}) {
    EXPECT_FALSE(verify_package(key, garbage, package).ok());
  }
}

TEST(VerifyPackage, FromAFile) {
  KeyPair pair;
  const MinisignKey key = *parse_update_key(pair.public_key_base64);
  const std::string signature = pair.sign("payload");
  write_bytes(pair.dir / "copy", "payload");
  UniqueFd fd(::open((pair.dir / "copy").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(verify_package_file(key, signature, fd.get()).ok());
  write_bytes(pair.dir / "empty", "");
  UniqueFd empty(::open((pair.dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  // An empty file does not match a signature made over "payload".
  EXPECT_FALSE(verify_package_file(key, signature, empty.get()).ok());
}

}  // namespace
}  // namespace qvn::update
