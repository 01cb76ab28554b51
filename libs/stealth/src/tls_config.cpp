/*
 * Builds the TLS client context: where trust comes from, the protocol versions, the one
 * application protocol offered and mandatory peer verification. Each step that can fail returns a
 * `Certificates` error with the library's own text, and the context is handed out only when all of
 * them succeeded. A small helper gives the Unix time in seconds.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "qv/stealth/client.hpp"

namespace qv::stealth::client {
namespace {

// The TLS library's text of its latest error, or `fallback`.
std::string tls_error_text(const char* fallback) {
  // Takes the earliest entry of this thread's error queue; the rest is then cleared so that a
  // later failure does not report leftovers.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The ALPN list: one entry, "http/1.1", in its length-prefixed wire form.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace

Result<std::shared_ptr<asio::ssl::context>, Error> tls_config(
    const std::optional<std::vector<std::uint8_t>>& ca) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* handle = context->native_handle();
  if (ca) {
    const unsigned char* der = ca->data();
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(ca->size()));
    // d2i_X509 moves `der` past what it parsed, so bytes after the certificate are refused too.
    // Freeing null is allowed.
    if (certificate == nullptr || der != ca->data() + ca->size()) {
      X509_free(certificate);
      return unexpected(Error::Certificates{tls_error_text("not one DER certificate")});
    }
    // A given certificate gets a store of its own, so the system's roots are not trusted beside
    // it.
    X509_STORE* store = X509_STORE_new();
    const bool added = store != nullptr && X509_STORE_add_cert(store, certificate) == 1;
    // The store holds its own reference, so ours is released whether or not adding worked.
    X509_free(certificate);
    if (!added) {
      X509_STORE_free(store);
      return unexpected(Error::Certificates{tls_error_text("the trust store refused it")});
    }
    SSL_CTX_set_cert_store(handle, store);  // takes the store
  } else if (SSL_CTX_set_default_verify_paths(handle) != 1) {
    return unexpected(Error::Certificates{tls_error_text("no system trust store")});
  }
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) {
    return unexpected(Error::Certificates{tls_error_text("TLS versions")});
  }
  // This function returns 0 on success, unlike the calls above.
  if (SSL_CTX_set_alpn_protos(handle, kAlpn, sizeof kAlpn) != 0) {
    return unexpected(Error::Certificates{tls_error_text("application protocols")});
  }
  // Our own server may end its stream without close_notify after a close frame.
  SSL_CTX_set_options(handle, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The handshake fails when the server's chain does not verify; with no callback, the library's
  // verdict stands.
  SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
  return context;
}

std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives no time instead of a huge unsigned number.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace qv::stealth::client
