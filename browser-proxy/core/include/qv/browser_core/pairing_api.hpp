#pragma once

// The website's device-code sign-in: start, then poll until approval or the end.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qv/browser_core/error.hpp"
#include "qv/browser_core/http_transport.hpp"

namespace qv::browser_core {

struct PairingStart {
  std::string deviceCode;
  std::string userCode;
  std::int64_t expiresIn = 0;
  std::int64_t interval = 0;
  std::string verificationUriComplete;
  friend bool operator==(const PairingStart&, const PairingStart&) = default;
};

struct PairingPoll {
  struct pending {
    std::optional<std::int64_t> interval;
    friend bool operator==(const pending&, const pending&) = default;
  };
  struct approved {
    std::string token;  // never empty
    friend bool operator==(const approved&, const approved&) = default;
  };
  struct ended {
    friend bool operator==(const ended&, const ended&) = default;
  };
  std::variant<pending, approved, ended> value;
  friend bool operator==(const PairingPoll&, const PairingPoll&) = default;
};

using PairingFailure = std::variant<QVError, TransportError>;

// Stateless; calls may overlap. Every request: POST with a JSON body, 8 s, pooled.
class PairingAPI {
 public:
  PairingAPI(std::string baseURL, std::shared_ptr<HTTPTransport> transport);
  // The website's origin.
  static std::string website();

  // "Unexpected response from Quorvel." for an answer that is not a whole PairingStart;
  // "Invalid sign-in destination." when its link is not on the base's origin.
  asio::awaitable<Result<PairingStart, PairingFailure>> start(std::string fingerprint,
                                                              std::string deviceName,
                                                              std::string appVersion,
                                                              std::string keyThumbprint) const;
  asio::awaitable<Result<PairingPoll, PairingFailure>> poll(PairingStart start) const;

 private:
  asio::awaitable<Result<std::string, PairingFailure>> post(std::string path,
                                                            std::string body) const;

  std::string baseURL_;
  std::shared_ptr<HTTPTransport> transport_;
};

// Whether `link` has exactly the scheme, host and port of `base` (texts compared as they are).
bool same_origin(std::string_view link, std::string_view base);

}  // namespace qv::browser_core
