// Verification of release packages signed in the minisign format (Ed25519).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

namespace qvn::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The update key as configured: base64 of a minisign public-key file (152 characters),
// whose second line is the base64 of "Ed", the key id and the Ed25519 public key.
Result<MinisignKey> parse_update_key(std::string_view base64_key_file);

// Checks `signature_file` (the text of a .minisig file) over `package`: the key ids must
// match, the signature must verify over BLAKE2b-512 of the package ("ED") or over the
// package itself ("Ed", the legacy form), and the global signature over the signature
// and the trusted comment. Errors read "the update's signature did not verify: …".
Result<void> verify_package(const MinisignKey& key, std::string_view signature_file,
                            std::string_view package);

// The same over a file, read through a private read-only mapping.
Result<void> verify_package_file(const MinisignKey& key, std::string_view signature_file,
                                 int package_fd);

}  // namespace qvn::update
