/*
 * Verifies downloaded packages against an Ed25519 minisign public key using libsodium.
 * parse_update_key extracts the key id and public key. verify_package checks the package signature
 * and then the global signature over that signature plus the trusted comment, and both must pass.
 * verify_package_file maps a file descriptor into memory and hands its bytes to verify_package.
 */
#include "qvnimbrel/update/signature.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qvn::update {
namespace {

Error signature_error(std::string_view reason) {
  return Error("the update's signature did not verify: " + std::string(reason));
}

bool sodium_ready() {
  // The function-local static runs sodium_init once, thread-safely, and every later call reuses
  // that result.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded output is never longer than its base64 input, so this buffer always suffices before it
  // is trimmed to the real length.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty input yields no lines, and a final newline adds no empty last line; a trailing CR is
  // stripped so CRLF files also work.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<MinisignKey> parse_update_key(std::string_view base64_key_file) {
  if (!sodium_ready()) return Error("the signature library could not be initialised");
  // The argument is the whole key file in base64, and its second line is base64 again.
  auto file = base64_decode(base64_key_file);
  if (!file) return Error("the update key is not base64");
  auto lines = split_lines(*file);
  if (lines.size() < 2) return Error("the update key is not a minisign public-key file");
  auto raw = base64_decode(lines[1]);
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte public key, copied out below
  // from offsets 2 and 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return Error("the update key is not an Ed25519 minisign public key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<void> verify_package(const MinisignKey& key, std::string_view signature_file,
                            std::string_view package) {
  if (!sodium_ready()) return signature_error("the signature library could not be initialised");
  auto lines = split_lines(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return signature_error("the signature is not in the minisign format");
  }
  auto signature = base64_decode(lines[1]);
  // 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a 64-byte Ed25519 signature starting at
  // offset 10.
  if (!signature || signature->size() != 74) {
    return signature_error("the signature line is malformed");
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // The key id is compared before any cryptography, so a signature from another key gets its own
  // message.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return signature_error("the package was signed with another key");
  }
  const auto* sig = bytes_of(*signature) + 10;
  int verified = -1;
  // "ED" signs a 64-byte crypto_generichash (BLAKE2b) digest of the package, while "Ed" signs the
  // package bytes directly.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    ::crypto_generichash(digest, sizeof digest, bytes_of(package), package.size(), nullptr, 0);
    verified = ::crypto_sign_verify_detached(sig, digest, sizeof digest, key.public_key.data());
  } else if (algorithm == "Ed") {
    verified = ::crypto_sign_verify_detached(sig, bytes_of(package), package.size(),
                                             key.public_key.data());
  } else {
    return signature_error("the signature algorithm is not supported");
  }
  if (verified != 0) return signature_error("the signature does not match the package");
  // Reached only after the package signature has passed.
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return signature_error("the global signature line is malformed");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, which ties the comment to this signature.
  std::string signed_comment(signature->data() + 10, 64);
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (::crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                    signed_comment.size(), key.public_key.data()) != 0) {
    return signature_error("the trusted comment does not match its signature");
  }
  return ok();
}

Result<void> verify_package_file(const MinisignKey& key, std::string_view signature_file,
                                 int package_fd) {
  struct stat st {};
  if (::fstat(package_fd, &st) != 0) return signature_error(Error::last_os().message);
  // mmap rejects a zero length, so an empty file is verified as an empty package without mapping
  // it.
  if (st.st_size == 0) return verify_package(key, signature_file, {});
  void* map =
      ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, package_fd, 0);
  if (map == MAP_FAILED) return signature_error(Error::last_os().message);
  auto result = verify_package(
      key, signature_file,
      std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  // The result was taken before munmap; the view it was computed from pointed into the mapping.
  return result;
}

}  // namespace qvn::update
