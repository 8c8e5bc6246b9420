// A throw-away certificate authority and a "localhost" server certificate it signed, made
// fresh for each test run so that no test touches the machine's trust.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace qvn::http::testing {

// Owns a key and its certificate with OpenSSL's own free functions; being move-only, it leaves
// make_certificate by move and is never shared.
struct KeyAndCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

// The context carries both issuer and subject, so extensions derived from a certificate (the
// "hash" key identifier) can be computed; an unparsable value throws instead of leaving the
// certificate without it.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs a new certificate for `common_name`; self-signed when `issuer` is null.
inline KeyAndCert make_certificate(const char* common_name, const KeyAndCert* issuer, bool is_ca,
                                   long serial) {
  KeyAndCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  // Version field 2 means X.509 v3, the version that can carry the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour before creation to a day after, enough for one test run.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names and signs itself: its issuer name is its own subject
  // and its own key signs it.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The server certificate names "localhost" as a DNS alternative name, the host the loopback
    // URLs use.
    add_extension(cert, issuer_cert, NID_subject_alt_name, "DNS:localhost");
    add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  // "hash" is computed from the public key set above, so X509_set_pubkey must come before this
  // step.
  add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// Throws when the file cannot be opened or written; the unique_ptr closes the file on every path,
// the throwing one too.
inline void write_pem(const std::filesystem::path& path, X509* cert) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f || PEM_write_X509(f.get(), cert) != 1) throw std::runtime_error("writing a certificate");
}

// A CA with its certificate in a PEM file and a TLS server context for "localhost".
class TestCa {
 public:
  // Members initialise in declaration order, so ca_ exists before server_ is signed with it; the
  // CA gets serial 1, the server serial 2, and the CA's certificate lands in dir/name.pem.
  TestCa(const std::filesystem::path& dir, const char* name)
      : ca_(make_certificate(name, nullptr, true, 1)),
        server_(make_certificate("localhost", &ca_, false, 2)),
        ca_file_(dir / (std::string(name) + ".pem")),
        ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
    write_pem(ca_file_, ca_.cert.get());
    // The context presents only the server certificate; a client checks it against the CA file it
    // is given.
    SSL_CTX_use_certificate(ctx_.get(), server_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), server_.key.get());
  }

  const std::filesystem::path& ca_file() const { return ca_file_; }
  SSL_CTX* server_context() const { return ctx_.get(); }

 private:
  KeyAndCert ca_;
  KeyAndCert server_;
  std::filesystem::path ca_file_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
};

}  // namespace qvn::http::testing
