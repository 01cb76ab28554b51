/*
 * Runs an OpenSSL client whose network side is one end of a BIO pair. `receive` writes server
 * records into network_, `drive` lets OpenSSL shake hands and decrypt into received_, and
 * take_records fetches what OpenSSL wants to send. Replies wait in the pair until take_records is
 * called, so callers need it after starting the handshake, feeding input or writing text.
 * TlsContext holds the CA, certificate and key, and each client shares ownership of its context.
 */
#include "tls_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qv::openvpn_core {
namespace {

constexpr std::size_t kBioBuffer = 64 * 1024;

// Reports the oldest queued error and then empties the queue, because leftovers would mislead a
// later SSL_get_error.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (const auto code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
// The BIO reads `text` in place without copying it, so the text must outlive the BIO.
Bio memory_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The slot is registered once per process; the constructor and verify_callback must use the same
// index to find the client's failure string.
int verify_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The leaf's extra checks: its subject common name and its extended key usage.
int verify_callback(int preverified, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates of the chain, with depth 0 being the leaf. Returning
  // `preverified` elsewhere keeps OpenSSL's own verdict.
  if (preverified == 0 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* context = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* failure = static_cast<std::string*>(SSL_get_ex_data(ssl, verify_index()));
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (context->require_server_eku()) {
    // The flag is tested first because OpenSSL reports every usage as allowed when the extension
    // is absent.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER) == 0) {
      *failure = "the server certificate lacks the server extended key usage";
      return 0;
    }
  }
  if (!context->server_name().empty()) {
    char name[256] = {};
    const int size =
        X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, name, sizeof name);
    // A missing common name gives a negative size. Comparing by length keeps an embedded null byte
    // from ending the name early.
    if (size < 0 ||
        std::string_view(name, static_cast<std::size_t>(size)) != context->server_name()) {
      *failure = "the server certificate's name does not match";
      return 0;
    }
  }
  return 1;
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::make(const Profile& profile) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<TlsContext> result(new TlsContext());
  result->server_name_ = profile.server_name;
  result->require_server_eku_ = profile.require_server_eku;
  result->context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX* context = result->context_;
  if (context == nullptr) return std::unexpected(openssl_error("TLS context"));
  // verify_callback gets back to this object through the raw pointer, so the object must stay at
  // this address while the SSL_CTX is in use.
  SSL_CTX_set_app_data(context, result.get());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  auto ca_bio = memory_bio(profile.ca_pem);
  int authorities = 0;
  while (X509* ca = PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released right after.
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    ++authorities;
  }
  // The loop ends on a failed read, which leaves an error in the queue even after a normal end of
  // text.
  ERR_clear_error();
  if (authorities == 0) return std::unexpected(std::string("the profile's CA is unreadable"));
  auto cert_bio = memory_bio(profile.cert_pem);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  const bool cert_used = cert != nullptr && SSL_CTX_use_certificate(context, cert) == 1;
  // The context holds its own reference, and X509_free accepts null, so one call serves success
  // and failure.
  X509_free(cert);
  if (!cert_used) return std::unexpected(openssl_error("the profile's certificate"));
  auto key_bio = memory_bio(profile.key_pem.view());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  // The key is compared with the certificate loaded above, so the certificate has to come first.
  const bool key_used = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
                        SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(key);
  if (!key_used) {
    ERR_clear_error();  // the key's bytes never reach a message
    return std::unexpected(std::string("the device key does not match the certificate"));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verify_callback);
  return result;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
}

TlsClient::TlsClient(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {
  ssl_ = SSL_new(context_->get());
  BIO* internal = nullptr;
  BIO_new_bio_pair(&internal, kBioBuffer, &network_, kBioBuffer);
  // One BIO serves both directions and now belongs to ssl_; network_ stays ours and is freed
  // separately.
  SSL_set_bio(ssl_, internal, internal);
  SSL_set_connect_state(ssl_);
  // OpenSSL keeps the address of verify_failure_, which holds because the class can be neither
  // copied nor moved.
  SSL_set_ex_data(ssl_, verify_index(), &verify_failure_);
}

TlsClient::~TlsClient() {
  SSL_free(ssl_);
  BIO_free(network_);
}

std::expected<void, TlsError> TlsClient::fail(int result) {
  const int error = SSL_get_error(ssl_, result);
  // Needing more input or output room is the normal pause of a memory transport, so it counts as
  // success.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return {};
  }
  // A refusal by verify_callback sets no X509 error code, so its string is looked at first and
  // preferred as the text.
  if (!verify_failure_.empty() || SSL_get_verify_result(ssl_) != X509_V_OK) {
    std::string text = verify_failure_.empty()
                           ? X509_verify_cert_error_string(SSL_get_verify_result(ssl_))
                           : verify_failure_;
    ERR_clear_error();
    return std::unexpected(TlsError{TlsFailure::Certificate, std::move(text)});
  }
  return std::unexpected(TlsError{TlsFailure::Tls, openssl_error("TLS handshake")});
}

std::expected<void, TlsError> TlsClient::drive() {
  if (!SSL_is_init_finished(ssl_)) {
    const int result = SSL_do_handshake(ssl_);
    if (result != 1) return fail(result);
  }
  std::uint8_t buffer[4096];
  while (true) {
    const int read = SSL_read(ssl_, buffer, sizeof buffer);
    if (read <= 0) {
      // The stack buffer has held clear text.
      base::wipe(buffer, sizeof buffer);
      const int error = SSL_get_error(ssl_, read);
      // The server's orderly close is not an error. The usual way out is a read that wants more
      // input, which `fail` turns into success.
      if (error == SSL_ERROR_ZERO_RETURN) return {};
      return fail(read);
    }
    received_.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(read)));
  }
}

std::expected<void, TlsError> TlsClient::receive(std::span<const std::uint8_t> records) {
  while (!records.empty()) {
    const int written = BIO_write(network_, records.data(), static_cast<int>(records.size()));
    // BIO_write may take only part of the input. Driving after each piece drains the pair: with it
    // empty, 100000 bytes go in as 65536 and then 34464.
    if (written <= 0) return std::unexpected(TlsError{TlsFailure::Tls, "TLS input overflow"});
    records = records.subspan(static_cast<std::size_t>(written));
    if (auto driven = drive(); !driven) return driven;
  }
  return drive();
}

std::expected<void, TlsError> TlsClient::write(std::span<const std::uint8_t> text) {
  const int written = SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
  if (written != static_cast<int>(text.size())) return fail(written);
  return {};
}

std::vector<std::uint8_t> TlsClient::take_records(std::size_t limit) {
  // Cuts may fall anywhere, as TLS is a byte stream: 3000 pending bytes with a limit of 1200 come
  // out as 1200, 1200 and 600.
  std::vector<std::uint8_t> out(std::min<std::size_t>(limit, BIO_ctrl_pending(network_)));
  if (out.empty()) return out;
  const int read = BIO_read(network_, out.data(), static_cast<int>(out.size()));
  out.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return out;
}

base::SecureBuffer TlsClient::take_text() {
  // Leaves received_ empty, so no text is handed out twice.
  return std::exchange(received_, {});
}

bool TlsClient::established() const {
  return SSL_is_init_finished(ssl_) == 1;
}

std::expected<base::SecureBuffer, std::string> TlsClient::export_keying_material(
    std::string_view label, std::size_t size) {
  base::SecureBuffer out(size);
  if (SSL_export_keying_material(ssl_, out.data(), size, label.data(), label.size(), nullptr, 0,
                                 0) != 1) {
    return std::unexpected(openssl_error("keying material export"));
  }
  return out;
}

}  // namespace qv::openvpn_core
