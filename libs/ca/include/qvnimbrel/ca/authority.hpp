// The interception authority: the CA's signing key and issuer, and a bounded cache of leaf
// certificates issued per CONNECT target.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

// OpenSSL's handle types, without its headers.
struct x509_st;
struct evp_pkey_st;

namespace qvn::ca {

// A leaf certificate issued for one host: subject CN = host, one SAN DNS:host, a random
// positive 64-bit serial, 365 days of validity, the CA's public key, signed by the CA.
class LeafCert {
 public:
  LeafCert(x509_st* cert, std::string host);  // takes ownership of `cert`
  ~LeafCert();
  LeafCert(const LeafCert&) = delete;
  LeafCert& operator=(const LeafCert&) = delete;

  x509_st* x509() const { return cert_; }
  const std::string& host() const { return host_; }
  std::string pem() const;

 private:
  x509_st* cert_;
  std::string host_;
};

class InterceptionAuthority {
 public:
  static constexpr std::size_t kCacheCapacity = 1000;
  static constexpr std::chrono::seconds kCacheTtl{15'768'000};  // half the leaf's validity

  virtual ~InterceptionAuthority() = default;

  // The leaf for `host`, from the cache or newly issued (and cached). Safe for concurrent use;
  // two simultaneous misses may both issue. Fails only when the certificate library does.
  virtual Result<std::shared_ptr<const LeafCert>> leaf_for(std::string_view host) const = 0;
  // The CA's private key, for the TLS handshakes of intercepted connections.
  virtual evp_pkey_st* private_key() const = 0;
  // The CA certificate (sent after the leaf in the handshake).
  virtual x509_st* ca_cert() const = 0;

  // Counters for tests and diagnostics.
  virtual std::uint64_t leaves_issued() const = 0;
  virtual std::size_t cache_size() const = 0;
};

// Reads the CA's two PEM texts into an authority; every failure is one of the texts
// "no PRIVATE KEY block in CA key PEM", "CA key PEM decode: {e}", "CA key PKCS#8 parse: {e}",
// "CA key PKCS#1 parse: {e}", "CA key PKCS#8 re-encode: {e}",
// "unexpected CA key PEM label: {label}", "CA key parse: {e}", "CA cert parse: {e}".
Result<std::shared_ptr<InterceptionAuthority>> load_mitm_authority(std::string_view cert_pem,
                                                                   std::string_view key_pem);

// The same with a clock, for tests of the time-to-live.
using Clock = std::chrono::steady_clock;
Result<std::shared_ptr<InterceptionAuthority>> load_mitm_authority(
    std::string_view cert_pem, std::string_view key_pem, std::function<Clock::time_point()> now);

}  // namespace qvn::ca
