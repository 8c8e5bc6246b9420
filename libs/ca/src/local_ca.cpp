#include "qvnimbrel/ca/local_ca.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <system_error>

#include "openssl_util.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/config/paths.hpp"

namespace qvn::ca {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";

std::string display(const std::filesystem::path& p) {
  return p.string();
}

// The new CA certificate without its key: subject, issuer, validity and extensions.
Result<ossl::X509Ptr> ca_params() {
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Error("CA params: " + ossl::error_text());
  }
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Error("CA params: " + ossl::error_text());
  }
  serial_bytes[0] &= 0x7f;
  serial_bytes[0] |= 0x01;
  ossl::Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Error("CA params: " + ossl::error_text());
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string_view cn = "Quorvel Nimbrel CA";
  const std::string_view org = "Quorvel";
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(org.data()),
                                 static_cast<int>(org.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Error("CA params: " + ossl::error_text());
  }

  ossl::Asn1Time not_before(ASN1_TIME_new());
  ossl::Asn1Time not_after(ASN1_TIME_new());
  if (!not_before || !not_after ||
      ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after.get()) != 1) {
    return Error("CA params: " + ossl::error_text());
  }
  return cert;
}

Result<void> add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Error(ossl::error_text());
  return {};
}

struct NewCa {
  std::string key_pem;
  std::string cert_pem;
};

Result<NewCa> make_ca() {
  auto params = ca_params();
  if (!params) return params.error();
  ossl::X509Ptr cert = std::move(*params);

  ossl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Error("CA keygen: " + ossl::error_text());

  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Error("CA self-sign: " + ossl::error_text());
  }
  // The key identifier needs the public key, so the extensions go in after it.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = add_extension(cert.get(), nid, value); !added) {
      return Error("CA params: " + added.error().message);
    }
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Error("CA self-sign: " + ossl::error_text());
  }

  ossl::Bio key_bio(BIO_new(BIO_s_mem()));
  ossl::Bio cert_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Error("CA self-sign: " + ossl::error_text());
  }
  return NewCa{ossl::bio_text(key_bio.get()), ossl::bio_text(cert_bio.get())};
}

// The first PEM block of `text`: its label and DER contents.
struct PemBlock {
  std::string label;
  std::string der;
};

std::optional<PemBlock> first_pem_block(std::string_view text) {
  ossl::Bio bio = ossl::memory_bio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  ossl::OsslString name_owner(name), header_owner(header);
  ossl::OsslBytes data_owner(data);
  return PemBlock{name,
                  std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
}

// A PKCS#8 "PRIVATE KEY" block read as a key pair; anything else gives nothing.
ossl::Pkey read_pkcs8_key(std::string_view key_pem) {
  std::optional<PemBlock> block = first_pem_block(key_pem);
  if (!block || block->label != "PRIVATE KEY") return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  ossl::P8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->der.size())));
  if (!info) {
    ERR_clear_error();
    return nullptr;
  }
  ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  return key;
}

}  // namespace

std::filesystem::path default_ca_cert_path() {
  return config::ca_cert_path();
}
std::filesystem::path default_ca_key_path() {
  return config::ca_key_path();
}

Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
  auto text = qvn::read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().os_code == ENOENT) return std::optional<std::string>();
  return Error("read " + display(path) + ": " + text.error().message, text.error().os_code);
}

Result<std::optional<std::string>> FileKeyStore::load() {
  return read_optional_file(path_);
}

Result<void> FileKeyStore::store(std::string_view key_pem, std::string_view cert_pem) {
  std::string bytes;
  bytes.reserve(key_pem.size() + cert_pem.size());
  bytes.append(key_pem).append(cert_pem);
  auto written = qvn::write_file_atomic(path_, bytes, 0600);
  if (!written) return Error("write " + display(path_) + ": " + written.error().message);
  return {};
}

std::optional<std::string> extract_private_key_pem(std::string_view text) {
  std::size_t begin = text.find(kBeginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end_marker = text.find(kEndMarker, begin);
  if (end_marker == std::string_view::npos) return std::nullopt;
  std::size_t line_feed = text.find('\n', end_marker);
  std::size_t stop = line_feed == std::string_view::npos ? text.size() : line_feed + 1;
  std::string_view block = text.substr(begin, stop - begin);
  if (block.find("PRIVATE KEY") == std::string_view::npos) return std::nullopt;
  return std::string(block);
}

bool ca_key_matches_cert(std::string_view key_pem, std::string_view cert_pem) {
  ossl::Pkey key = read_pkcs8_key(key_pem);
  std::optional<PemBlock> cert = first_pem_block(cert_pem);
  if (!key || !cert) return true;
  unsigned char* spki = nullptr;
  int len = i2d_PUBKEY(key.get(), &spki);
  if (len <= 0 || spki == nullptr) {
    ERR_clear_error();
    return false;
  }
  ossl::OsslBytes spki_owner(spki);
  std::string_view needle(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(len));
  return cert->der.find(needle) != std::string::npos;
}

Result<LocalCa> ensure_ca(const std::filesystem::path& cert_path,
                          const std::filesystem::path& key_path, CaKeyStore& store) {
  (void)key_path;  // the store owns the key file
  auto cert_text = read_optional_file(cert_path);
  if (!cert_text) return cert_text.error();
  auto stored = store.load();
  if (!stored) return stored.error();

  std::optional<std::string> key_block;
  if (stored->has_value()) key_block = extract_private_key_pem(**stored);
  if (cert_text->has_value() && key_block && ca_key_matches_cert(*key_block, **cert_text)) {
    return LocalCa{std::move(**cert_text), std::move(*key_block)};
  }

  std::filesystem::path dir = cert_path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("create " + display(dir) + ": " + os_error_text(ec.value()), ec.value());
  }
  auto made = make_ca();
  if (!made) return made.error();
  if (auto kept = store.store(made->key_pem, made->cert_pem); !kept) return kept.error();
  if (auto written = qvn::write_file_atomic(cert_path, made->cert_pem); !written) {
    return Error("write " + display(cert_path) + ": " + written.error().message);
  }
  return LocalCa{std::move(made->cert_pem), std::move(made->key_pem)};
}

Result<LocalCa> ensure_default_ca() {
  std::filesystem::path key_path = default_ca_key_path();
  FileKeyStore store(key_path);
  return ensure_ca(default_ca_cert_path(), key_path, store);
}

}  // namespace qvn::ca
