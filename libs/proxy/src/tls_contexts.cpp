/*
 * Sets up the two OpenSSL contexts, one facing clients and one facing upstreams. Both require TLS
 * 1.2 or later and release buffers while idle. The client-facing one agrees only to http/1.1 by
 * ALPN and refuses renegotiation. The upstream-facing one offers http/1.1, trusts the system's
 * default store and verifies peers, returning an error if either of those steps fails.
 */
#include "tls_contexts.hpp"

#include <openssl/ssl.h>

namespace qvn::proxy {

namespace {

// ALPN wire format: one length byte, then that many name bytes.
const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // NOACK lets the handshake go on without ALPN rather than failing when the client offers no
  // http/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<void> configure_tls_contexts(ssl::context& towards_clients,
                                    ssl::context& towards_upstreams) {
  SSL_CTX* server = towards_clients.native_handle();
  SSL_CTX_set_min_proto_version(server, TLS1_2_VERSION);
  SSL_CTX_set_mode(server, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(server, alpn_select, nullptr);
  SSL_CTX_set_options(server, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  SSL_CTX* client = towards_upstreams.native_handle();
  SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
  SSL_CTX_set_mode(client, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_protos(client, kHttp11, sizeof kHttp11);
  error_code ec;
  towards_upstreams.set_default_verify_paths(ec);
  if (ec) return Error("TLS trust store: " + error_text(ec));
  towards_upstreams.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error("TLS verify mode: " + error_text(ec));
  return {};
}

}  // namespace qvn::proxy
