// The user's local certificate authority: created on first use, reused while its two files
// are intact and belong together, handed to callers as PEM text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

namespace qvn::ca {

// The CA certificate PEM and the private key's PEM block.
struct LocalCa {
  std::string cert_pem;
  std::string key_pem;
};

// Where the CA keeps its private key.
class CaKeyStore {
 public:
  virtual ~CaKeyStore() = default;
  // The stored text; nothing when there is none; an error text otherwise.
  virtual Result<std::optional<std::string>> load() = 0;
  // Keeps a new key together with its certificate.
  virtual Result<void> store(std::string_view key_pem, std::string_view cert_pem) = 0;
};

// The key file: the key block directly followed by the certificate block, mode 0600.
class FileKeyStore : public CaKeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<std::string>> load() override;
  Result<void> store(std::string_view key_pem, std::string_view cert_pem) override;

 private:
  std::filesystem::path path_;
};

// $HOME/.mitmproxy/mitmproxy-ca-cert.pem and $HOME/.mitmproxy/mitmproxy-ca.pem (relative to
// the working directory when HOME is unset or empty).
std::filesystem::path default_ca_cert_path();
std::filesystem::path default_ca_key_path();

// ensure_ca on the default paths with a FileKeyStore on the key path.
Result<LocalCa> ensure_default_ca();
Result<LocalCa> ensure_ca(const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path, CaKeyStore& store);

// The first PEM block of `text` when it is a private-key block (up to and including the line
// feed after its end marker, or to the end of the text); nothing otherwise.
std::optional<std::string> extract_private_key_pem(std::string_view text);
// True unless both parse and the key's SubjectPublicKeyInfo DER does not occur in the
// certificate's DER.
bool ca_key_matches_cert(std::string_view key_pem, std::string_view cert_pem);
// The file's text; nothing when it does not exist; "read {path}: {error}" otherwise.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

}  // namespace qvn::ca
