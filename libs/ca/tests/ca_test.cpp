#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qvnimbrel/ca/authority.hpp"
#include "qvnimbrel/ca/local_ca.hpp"
#include "qvnimbrel/testing/files.hpp"

namespace qvn::ca {
namespace {

namespace fs = std::filesystem;
using qvn::testing::read_bytes;

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn-ca-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cert_ = dir_ / ".mitmproxy" / "mitmproxy-ca-cert.pem";
    key_ = dir_ / ".mitmproxy" / "mitmproxy-ca.pem";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<LocalCa> ensure() {
    FileKeyStore store(key_);
    return ensure_ca(cert_, key_, store);
  }

  fs::path dir_, cert_, key_;
};

// A PEM text made by OpenSSL from a freshly generated key of another kind.
std::string pem_of(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for `key`, as PEM.
std::string self_signed(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Other CA"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(x);
  return out;
}

X509* parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST_F(TempDir, NewCaHasTheFixedShapeAndFileLayout) {
  mode_t old = umask(022);
  auto ca = ensure();
  umask(old);
  ASSERT_TRUE(ca.ok()) << ca.error().message;

  std::string cert_file = read_bytes(cert_);
  std::string key_file = read_bytes(key_);
  EXPECT_EQ(cert_file, ca->cert_pem);
  EXPECT_EQ(key_file, ca->key_pem + ca->cert_pem);  // key block then the certificate, no gap
  EXPECT_EQ(ca->key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cert_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(cert_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Every PEM line is at most 64 characters and ends with a line feed.
  for (const std::string* text : {&cert_file, &key_file}) {
    ASSERT_EQ(text->back(), '\n');
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t lf = text->find('\n', start);
      EXPECT_LE(lf - start, 64u);
      start = lf + 1;
    }
  }

  X509* x = parse_cert(ca->cert_pem);
  ASSERT_NE(x, nullptr);
  X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  for (int i = 0; i < 2; ++i) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  }
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))),
            NID_commonName);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);
  char buf[256];
  X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf);
  EXPECT_STREQ(buf, "Quorvel Nimbrel CA");
  X509_NAME_get_text_by_NID(subject, NID_organizationName, buf, sizeof buf);
  EXPECT_STREQ(buf, "Quorvel");
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), 157766400), 0);  // 1975-01-01
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x)), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(x)))),
      "40960101000000Z");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(X509_check_ca(x));
  BASIC_CONSTRAINTS* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_LT(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  char group[64];
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  X509_free(x);
}

TEST_F(TempDir, IntactPairIsReusedWithoutWriting) {
  auto first = ensure();
  ASSERT_TRUE(first.ok());
  struct stat before_cert {
  }, before_key{};
  stat(cert_.c_str(), &before_cert);
  stat(key_.c_str(), &before_key);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = ensure();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
  struct stat after_cert {
  }, after_key{};
  stat(cert_.c_str(), &after_cert);
  stat(key_.c_str(), &after_key);
  EXPECT_EQ(after_cert.st_mtim.tv_nsec, before_cert.st_mtim.tv_nsec);
  EXPECT_EQ(after_key.st_mtim.tv_nsec, before_key.st_mtim.tv_nsec);
  EXPECT_EQ(after_key.st_ino, before_key.st_ino);
}

TEST_F(TempDir, BrokenPairsAreReplacedOrKeptAsTheRulesSay) {
  auto original = ensure();
  ASSERT_TRUE(original.ok());
  EVP_PKEY* other = EVP_EC_gen("P-256");
  std::string other_key = pem_of(other, false);
  EVP_PKEY_free(other);

  struct Case {
    const char* name;
    std::function<void()> damage;
    bool replaced;
  } cases[] = {
      {"key file missing", [&] { fs::remove(key_); }, true},
      {"key file holds only the certificate", [&] { put(key_, original->cert_pem); }, true},
      {"key of another CA", [&] { put(key_, other_key + original->cert_pem); }, true},
      {"certificate file missing", [&] { fs::remove(cert_); }, true},
      {"certificate not PEM next to a key block", [&] { put(cert_, "garbage\n"); }, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ensure().ok());  // a matching pair first
    std::string cert_before_damage = read_bytes(cert_);
    c.damage();
    std::string cert_after_damage = read_bytes(cert_);
    std::string key_after_damage = read_bytes(key_);
    auto result = ensure();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    if (c.replaced) {
      EXPECT_NE(read_bytes(cert_), cert_before_damage) << c.name;
      EXPECT_EQ(read_bytes(key_), result->key_pem + result->cert_pem) << c.name;
      EXPECT_TRUE(ca_key_matches_cert(result->key_pem, result->cert_pem)) << c.name;
    } else {
      EXPECT_EQ(read_bytes(cert_), cert_after_damage) << c.name;
      EXPECT_EQ(read_bytes(key_), key_after_damage) << c.name;
    }
  }
}

TEST_F(TempDir, ReadAndCreateFailuresAreReportedWithThePath) {
  fs::create_directories(key_);  // a directory where the key file should be
  put(cert_, "x");
  auto result = ensure();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("read " + key_.string() + ": ", 0), 0u)
      << result.error().message;
  EXPECT_EQ(read_bytes(cert_), "x");

  // A directory that cannot be created (procfs refuses new entries, even for root).
  fs::path no_dir = "/proc/qvn-no-such-dir/ca";
  FileKeyStore store(no_dir / "key.pem");
  auto created = ensure_ca(no_dir / "cert.pem", no_dir / "key.pem", store);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message.rfind("create " + no_dir.string() + ": ", 0), 0u)
      << created.error().message;
}

TEST(ExtractPrivateKeyPem, LooksAtTheFirstBlockOnly) {
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string cert = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(extract_private_key_pem(key + cert), key);
  EXPECT_EQ(extract_private_key_pem("junk\n" + key), key);
  EXPECT_EQ(extract_private_key_pem(cert + key), std::nullopt);
  std::string no_lf = key.substr(0, key.size() - 1);
  EXPECT_EQ(extract_private_key_pem(no_lf + "tail"), no_lf + "tail");
  EXPECT_EQ(extract_private_key_pem("-----BEGIN EC PRIVATE KEY-----\nx"), std::nullopt);
  EXPECT_EQ(extract_private_key_pem(""), std::nullopt);
}

TEST_F(TempDir, AuthorityIssuesLeavesWithTheCaKeyAndCachesThem) {
  auto ca = ensure();
  ASSERT_TRUE(ca.ok());
  auto clock = std::make_shared<Clock::time_point>(Clock::now());
  auto authority = load_mitm_authority(ca->cert_pem, ca->key_pem, [clock] { return *clock; });
  ASSERT_TRUE(authority.ok()) << authority.error().message;
  auto& auth = **authority;

  auto leaf = auth.leaf_for("API.Example.com");
  ASSERT_TRUE(leaf.ok());
  X509* x = (*leaf)->x509();
  char cn[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "api.example.com");
  GENERAL_NAMES* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  EXPECT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))),
            "api.example.com");
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), auth.private_key()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(auth.ca_cert())), 0);
  EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_key_identifier, -1), 0);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_EQ(days, 365);
  // The leaf verifies against the CA.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, auth.ca_cert());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, x, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  // Hit, other host, expiry after the time-to-live.
  EXPECT_EQ(auth.leaf_for("api.example.com")->get(), leaf->get());
  EXPECT_NE(auth.leaf_for("a.api.example.com")->get(), leaf->get());
  EXPECT_EQ(auth.leaves_issued(), 2u);
  *clock += InterceptionAuthority::kCacheTtl - std::chrono::seconds(1);
  EXPECT_EQ(auth.leaf_for("api.example.com")->get(), leaf->get());
  *clock += std::chrono::seconds(1);
  EXPECT_NE(auth.leaf_for("api.example.com")->get(), leaf->get());
  EXPECT_EQ(auth.leaves_issued(), 3u);
}

// A host name past the 64 characters that X.509 suggests for a common name (a subdomain of
// a monitored host, say) still gets its leaf, named in both places.
TEST_F(TempDir, LongHostNamesGetTheirLeaf) {
  auto ca = ensure();
  ASSERT_TRUE(ca.ok());
  auto authority = load_mitm_authority(ca->cert_pem, ca->key_pem);
  ASSERT_TRUE(authority.ok()) << authority.error().message;
  for (std::size_t size : {64u, 65u, 253u}) {
    const std::string suffix = ".googleapis.com";
    std::string host(size - suffix.size(), 'a');
    for (std::size_t i = 60; i < host.size(); i += 61) host[i] = '.';
    host += suffix;
    auto leaf = (*authority)->leaf_for(host);
    ASSERT_TRUE(leaf.ok()) << size << ": " << leaf.error().message;
    X509* x = (*leaf)->x509();
    char cn[300];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(std::string(cn), host);
    EXPECT_EQ(X509_check_host(x, host.c_str(), host.size(), 0, nullptr), 1) << size;
  }
}

TEST_F(TempDir, CacheHoldsAtMostItsCapacity) {
  auto ca = ensure();
  ASSERT_TRUE(ca.ok());
  auto authority = load_mitm_authority(ca->cert_pem, ca->key_pem);
  ASSERT_TRUE(authority.ok());
  auto& auth = **authority;
  auto first = *auth.leaf_for("h0.test");
  for (int i = 1; i <= 1000; ++i)
    ASSERT_TRUE(auth.leaf_for("h" + std::to_string(i) + ".test").ok());
  EXPECT_EQ(auth.cache_size(), InterceptionAuthority::kCacheCapacity);
  // The least recently used entry (h0) was evicted; h1000 is still there.
  auto again = *auth.leaf_for("h1000.test");
  EXPECT_EQ(auth.leaves_issued(), 1001u);
  EXPECT_NE(auth.leaf_for("h0.test")->get(), first.get());
  EXPECT_EQ(auth.leaves_issued(), 1002u);
}

TEST(LoadMitmAuthority, KeyLabelsAndErrorTexts) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  std::string ec_cert = self_signed(ec);
  std::string rsa_cert = self_signed(rsa);
  std::string pkcs8 = pem_of(ec, false);
  std::string sec1 = pem_of(ec, true);
  std::string pkcs1 = pem_of(rsa, true);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);

  // Accepted: PKCS#8, and PKCS#1 RSA after wrapping (its leaves verify with the RSA key).
  auto ok8 = load_mitm_authority(ec_cert, pkcs8);
  ASSERT_TRUE(ok8.ok()) << ok8.error().message;
  auto ok1 = load_mitm_authority(rsa_cert, pkcs1);
  ASSERT_TRUE(ok1.ok()) << ok1.error().message;
  auto rsa_leaf = (*ok1)->leaf_for("x.test");
  ASSERT_TRUE(rsa_leaf.ok());
  EXPECT_EQ(X509_verify((*rsa_leaf)->x509(), rsa), 1);

  std::string damaged = pkcs8;
  damaged.replace(damaged.find('\n') + 5, 3, "!!!");
  std::string bad_body = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string bad_pkcs1 = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  // A PKCS#8 body under the PKCS#1 label.
  std::string relabelled = pem_of(rsa, false);
  for (std::string_view from : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"}) {
    relabelled.replace(relabelled.find(from), from.size(),
                       from[0] == 'B' ? "BEGIN RSA PRIVATE KEY" : "END RSA PRIVATE KEY");
  }
  struct Case {
    std::string cert, key, prefix;
  } cases[] = {
      {ec_cert, ec_cert, "no PRIVATE KEY block in CA key PEM"},
      {ec_cert, sec1, "unexpected CA key PEM label: EC PRIVATE KEY"},
      {ec_cert, damaged, "CA key PEM decode: "},
      {ec_cert, bad_body, "CA key PKCS#8 parse: "},
      {ec_cert, bad_pkcs1, "CA key PKCS#1 parse: "},
      {rsa_cert, relabelled, "CA key PKCS#1 parse: "},
      {"garbage\n", pkcs8, "CA cert parse: "},
  };
  for (const auto& c : cases) {
    auto result = load_mitm_authority(c.cert, c.key);
    ASSERT_FALSE(result.ok()) << c.prefix;
    EXPECT_EQ(result.error().message.rfind(c.prefix, 0), 0u) << result.error().message;
  }
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

}  // namespace
}  // namespace qvn::ca
