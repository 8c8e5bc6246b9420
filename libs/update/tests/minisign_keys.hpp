// A minisign key pair made at test time with Debian's minisign, and the base64 the update key
// and the feed's signatures are given in.
#pragma once

#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::update::testing {

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline bool run_minisign(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "minisign");
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = current_environment();
  auto out = run_process(spec);
  return out.ok() && out->success();
}

// A key pair without a password, in a folder of its own.
struct KeyPair {
  qvn::testing::TempDir dir;
  std::string public_key_base64;  // the whole public-key file, as the update key is given

  KeyPair() {
    EXPECT_TRUE(
        run_minisign({"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}));
    public_key_base64 = base64(qvn::testing::read_bytes(dir / "k.pub"));
  }

  // The .minisig text of `package`.
  std::string sign(const std::string& package, bool legacy = false) {
    qvn::testing::write_bytes(dir / "package", package);
    std::vector<std::string> argv = {
        "-S", "-s",           (dir / "k.key").string(), "-m", (dir / "package").string(),
        "-t", "release 0.9.0"};
    if (legacy) argv.push_back("-l");
    EXPECT_TRUE(run_minisign(argv));
    return qvn::testing::read_bytes(dir / "package.minisig");
  }
};

}  // namespace qvn::update::testing
