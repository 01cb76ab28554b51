#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "profile.hpp"
#include "qv/base/secure_buffer.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The control channel's TLS client over memory buffers: records from the server go in, records
// for the server come out; the server's certificate is checked against the profile's CA, name
// and extended key usage.
namespace qv::openvpn_core {

enum class TlsFailure { Certificate, Tls };

struct TlsError {
  TlsFailure kind;
  std::string text;
};

class TlsContext {
 public:
  static std::expected<std::shared_ptr<TlsContext>, std::string> make(const Profile& profile);
  ~TlsContext();
  SSL_CTX* get() const { return context_; }
  const std::string& server_name() const { return server_name_; }
  bool require_server_eku() const { return require_server_eku_; }

 private:
  TlsContext() = default;
  SSL_CTX* context_ = nullptr;
  std::string server_name_;
  bool require_server_eku_ = false;
};

class TlsClient {
 public:
  explicit TlsClient(std::shared_ptr<TlsContext> context);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Feeds records from the server and drives the handshake.
  std::expected<void, TlsError> receive(std::span<const std::uint8_t> records);
  // Queues clear text for the server.
  std::expected<void, TlsError> write(std::span<const std::uint8_t> text);
  // Starts or continues the handshake.
  std::expected<void, TlsError> drive();
  // Records for the server, up to `limit` bytes at a time.
  std::vector<std::uint8_t> take_records(std::size_t limit);
  // Clear text from the server received so far.
  base::SecureBuffer take_text();
  bool established() const;
  // The keying material exporter (RFC 5705) with no context.
  std::expected<base::SecureBuffer, std::string> export_keying_material(std::string_view label,
                                                                        std::size_t size);

 private:
  std::expected<void, TlsError> fail(int result);

  std::shared_ptr<TlsContext> context_;
  SSL* ssl_ = nullptr;
  BIO* network_ = nullptr;  // our end of the pair
  base::SecureBuffer received_;
  std::string verify_failure_;
};

}  // namespace qv::openvpn_core
