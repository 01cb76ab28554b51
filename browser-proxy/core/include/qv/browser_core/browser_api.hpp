#pragma once

// The client of the service's browser API (session, catalogue, exit credentials) and of the
// exits' lease calls.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/error.hpp"
#include "qv/browser_core/http_transport.hpp"
#include "qv/browser_core/proof_key.hpp"
#include "qv/browser_core/random_source.hpp"
#include "qv/browser_core/records.hpp"

namespace qv::browser_core {

class BrowserAPIError {
 public:
  enum class Kind { unauthorized, failed };

  static BrowserAPIError unauthorized(std::string message) {
    return BrowserAPIError(Kind::unauthorized, std::move(message), 0);
  }
  // `status` 0: the failure is not an HTTP status.
  static BrowserAPIError failed(std::string message, std::int64_t status) {
    return BrowserAPIError(Kind::failed, std::move(message), status);
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::int64_t status() const { return status_; }
  // A refusal of authorization: `unauthorized`, or `failed` with status 409.
  bool isDenial() const { return kind_ == Kind::unauthorized || status_ == 409; }

  friend bool operator==(const BrowserAPIError&, const BrowserAPIError&) = default;

 private:
  BrowserAPIError(Kind kind, std::string message, std::int64_t status)
      : kind_(kind), message_(std::move(message)), status_(status) {}

  Kind kind_;
  std::string message_;
  std::int64_t status_;
};

// What a browser-API or lease call fails with: the API's own error, a record's check or a
// proof's failure, or the transport's.
using BrowserFailure = std::variant<BrowserAPIError, QVError, TransportError>;

template <class T>
using BrowserResult = Result<T, BrowserFailure>;

// The message to show for a failure; a transport failure shows `fallback`.
std::string user_message(const BrowserFailure& failure, std::string_view fallback);

struct CredentialRequest {
  std::string node;
  std::int64_t mode = 0;
  std::optional<std::string> sessionNonce;
  std::optional<std::string> leaseKeyThumbprint;
  std::optional<std::int64_t> identityEpoch;
  friend bool operator==(const CredentialRequest&, const CredentialRequest&) = default;

  // The JSON object sent to the service: "node" and "mode", and each optional when set.
  std::string body() const;
};

// Makes the proof header's value for one request: method, complete URL, bearer token.
using Prover = std::function<Expected<std::string>(std::string_view method, std::string_view url,
                                                   std::string_view bearer)>;

// An immutable value, copied freely; calls may overlap. Every request: 8 s total time-out,
// no cookies.
class BrowserAPI {
 public:
  BrowserAPI(
      std::string baseURL, std::shared_ptr<HTTPTransport> transport, std::optional<Prover> prover,
      std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now,
      std::shared_ptr<RandomSource> random = system_random());

  // The product's base: the VPN API host with the path "/browser".
  static std::string production();
  const std::string& baseURL() const { return baseURL_; }

  asio::awaitable<BrowserResult<Account>> session(base::SecureString token) const;
  // At most 100 servers, each validated in order; the first invalid one fails the whole.
  asio::awaitable<BrowserResult<std::vector<Server>>> servers(base::SecureString token) const;
  // The credential's `sessionNonce` is the request's, whatever the reply held.
  asio::awaitable<BrowserResult<Credential>> credential(base::SecureString token,
                                                        CredentialRequest request) const;
  // "open", "renew" or "close" at the credential's exit, signed with `sessionKey` when given.
  // A 421 is retried once, unchanged, over a fresh connection.
  asio::awaitable<BrowserResult<void>> leaseControl(Credential credential, std::string action,
                                                    std::optional<ProofKey> sessionKey) const;

 private:
  asio::awaitable<BrowserResult<std::string>> request(std::string path, base::SecureString token,
                                                      std::optional<std::string> body) const;
  asio::awaitable<BrowserResult<std::string>> send(HttpRequest request, bool unpooled) const;

  std::string baseURL_;
  std::shared_ptr<HTTPTransport> transport_;
  std::optional<Prover> prover_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::shared_ptr<RandomSource> random_;
};

// The message of a refusal body as the browser API and the device-code calls read it: an
// object's "error" decides alone when present (a string, else no message); otherwise its
// "message" when that is a string.
std::optional<std::string> service_message(std::string_view body);

}  // namespace qv::browser_core
