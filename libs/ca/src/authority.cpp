#include "qvnimbrel/ca/authority.hpp"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include "leaf_cache.hpp"
#include "openssl_util.hpp"
#include "qvnimbrel/ca/local_ca.hpp"

namespace qvn::ca {
namespace {

constexpr long kLeafValiditySeconds = 365L * 24 * 60 * 60;
// A leaf starts a little before its issue, so that a client clock running behind accepts it.
constexpr long kLeafBackdateSeconds = 60L * 60;

bool is_signing_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;
  }
}

const EVP_MD* digest_for(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// PKCS#1 RSAPrivateKey DER wrapped into a version-0 PKCS#8 PrivateKeyInfo (rsaEncryption,
// NULL parameters).
Result<std::string> wrap_pkcs1(const unsigned char* der, long len) {
  // OpenSSL's RSA reader also takes a PKCS#8 body, which wrapped again would make no key.
  const unsigned char* q = der;
  if (ossl::P8Info as_pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, len)); as_pkcs8) {
    return Error("CA key PKCS#1 parse: the body is a PKCS#8 key, not an RSAPrivateKey");
  }
  ERR_clear_error();
  const unsigned char* p = der;
  ossl::Pkey rsa(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (!rsa || p != der + len) {
    return Error("CA key PKCS#1 parse: " + ossl::error_text("trailing data after the key"));
  }
  ossl::P8Info info(PKCS8_PRIV_KEY_INFO_new());
  ASN1_OBJECT* rsa_oid = OBJ_nid2obj(NID_rsaEncryption);
  if (!info || rsa_oid == nullptr) return Error("CA key PKCS#8 re-encode: " + ossl::error_text());
  // PKCS8_pkey_set0 takes ownership of the key bytes, so hand it a copy.
  unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(der, static_cast<size_t>(len)));
  if (copy == nullptr || PKCS8_pkey_set0(info.get(), rsa_oid, 0, V_ASN1_NULL, nullptr, copy,
                                         static_cast<int>(len)) != 1) {
    OPENSSL_free(copy);
    return Error("CA key PKCS#8 re-encode: " + ossl::error_text());
  }
  unsigned char* out = nullptr;
  int out_len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (out_len <= 0) return Error("CA key PKCS#8 re-encode: " + ossl::error_text());
  ossl::OsslBytes out_owner(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(out_len));
}

class Authority final : public InterceptionAuthority {
 public:
  Authority(ossl::Pkey key, ossl::X509Ptr ca, std::function<Clock::time_point()> now)
      : key_(std::move(key)),
        ca_(std::move(ca)),
        cache_(kCacheCapacity, kCacheTtl, std::move(now)) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca_.get());
    if (ski != nullptr) {
      ski_.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                  static_cast<std::size_t>(ASN1_STRING_length(ski)));
    }
  }

  Result<std::shared_ptr<const LeafCert>> leaf_for(std::string_view host) const override {
    std::string key = lower_ascii(host);
    if (auto hit = cache_.get(key)) return hit;
    auto leaf = issue(key);
    if (!leaf) return leaf.error();
    issued_.fetch_add(1, std::memory_order_relaxed);
    cache_.put(key, *leaf);
    return leaf;
  }

  evp_pkey_st* private_key() const override { return key_.get(); }
  x509_st* ca_cert() const override { return ca_.get(); }
  std::uint64_t leaves_issued() const override { return issued_.load(); }
  std::size_t cache_size() const override { return cache_.size(); }

 private:
  static std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  Result<std::shared_ptr<const LeafCert>> issue(const std::string& host) const {
    auto fail = [] { return Error("leaf issue: " + ossl::error_text()); };
    ossl::X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail();

    unsigned char serial_bytes[8];
    do {
      if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail();
    } while (std::all_of(std::begin(serial_bytes), std::end(serial_bytes),
                         [](unsigned char b) { return b == 0; }));
    ossl::Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
      return fail();
    }

    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Written as a UTF8String directly: the multibyte form would apply the 64-character bound
    // that X.509 suggests for common names and refuse longer host names, which clients match
    // by the alternative name anyway.
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(host.data()),
                                   static_cast<int>(host.size()), -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get())) != 1) {
      return fail();
    }
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kLeafBackdateSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                        kLeafValiditySeconds - kLeafBackdateSeconds) == nullptr ||
        X509_set_pubkey(cert.get(), key_.get()) != 1) {
      return fail();
    }

    ossl::GeneralNames names(GENERAL_NAMES_new());
    GENERAL_NAME* name = a2i_GENERAL_NAME(
        nullptr, nullptr, nullptr, looks_like_ip(host) ? GEN_IPADD : GEN_DNS, host.c_str(), 0);
    if (!names || name == nullptr || sk_GENERAL_NAME_push(names.get(), name) == 0 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0) != 1) {
      if (name != nullptr && names && sk_GENERAL_NAME_num(names.get()) == 0) {
        GENERAL_NAME_free(name);
      }
      return fail();
    }
    if (!ski_.empty()) {
      AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
      if (akid == nullptr) return fail();
      akid->keyid = ASN1_OCTET_STRING_new();
      bool ok =
          akid->keyid != nullptr &&
          ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(ski_.data()),
                                static_cast<int>(ski_.size())) == 1 &&
          X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid, 0, 0) == 1;
      AUTHORITY_KEYID_free(akid);
      if (!ok) return fail();
    }
    if (X509_sign(cert.get(), key_.get(), digest_for(key_.get())) <= 0) return fail();
    return std::shared_ptr<const LeafCert>(std::make_shared<LeafCert>(cert.release(), host));
  }

  static bool looks_like_ip(const std::string& host) {
    return host.find(':') != std::string::npos ||
           (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos);
  }

  ossl::Pkey key_;
  ossl::X509Ptr ca_;
  std::string ski_;
  mutable LeafCache<std::shared_ptr<const LeafCert>> cache_;
  mutable std::atomic<std::uint64_t> issued_{0};
};

}  // namespace

LeafCert::LeafCert(x509_st* cert, std::string host) : cert_(cert), host_(std::move(host)) {}
LeafCert::~LeafCert() {
  X509_free(cert_);
}

std::string LeafCert::pem() const {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert_) != 1) return {};
  return ossl::bio_text(bio.get());
}

Result<std::shared_ptr<InterceptionAuthority>> load_mitm_authority(std::string_view cert_pem,
                                                                   std::string_view key_pem) {
  return load_mitm_authority(cert_pem, key_pem, [] { return Clock::now(); });
}

Result<std::shared_ptr<InterceptionAuthority>> load_mitm_authority(
    std::string_view cert_pem, std::string_view key_pem, std::function<Clock::time_point()> now) {
  ERR_clear_error();
  std::optional<std::string> block = extract_private_key_pem(key_pem);
  if (!block) return Error("no PRIVATE KEY block in CA key PEM");

  ossl::Bio bio = ossl::memory_bio(*block);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return Error("CA key PEM decode: " + ossl::error_text());
  }
  ossl::OsslString name_owner(name), header_owner(header);
  ossl::OsslBytes data_owner(data);

  std::string label(name);
  std::string pkcs8;
  if (label == "PRIVATE KEY") {
    const unsigned char* p = data;
    ossl::P8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info || p != data + len) {
      return Error("CA key PKCS#8 parse: " + ossl::error_text("trailing data after the key"));
    }
    pkcs8.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  } else if (label == "RSA PRIVATE KEY") {
    auto wrapped = wrap_pkcs1(data, len);
    if (!wrapped) return wrapped.error();
    pkcs8 = std::move(*wrapped);
  } else {
    return Error("unexpected CA key PEM label: " + label);
  }

  const unsigned char* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
  ossl::P8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  ossl::Pkey key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key) return Error("CA key parse: " + ossl::error_text());
  if (!is_signing_key(key.get())) {
    return Error("CA key parse: the key's algorithm cannot sign certificates");
  }

  ossl::Bio cert_bio = ossl::memory_bio(cert_pem);
  ossl::X509Ptr ca(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)
                            : nullptr);
  if (!ca) return Error("CA cert parse: " + ossl::error_text());
  if (X509_get_ext_by_NID(ca.get(), NID_key_usage, -1) >= 0 &&
      X509_get_ext_by_NID(ca.get(), NID_key_usage,
                          X509_get_ext_by_NID(ca.get(), NID_key_usage, -1)) >= 0) {
    return Error("CA cert parse: the key usage extension appears twice");
  }
  ERR_clear_error();
  return std::shared_ptr<InterceptionAuthority>(
      std::make_shared<Authority>(std::move(key), std::move(ca), std::move(now)));
}

}  // namespace qvn::ca
