#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "qv/api/error.hpp"
#include "qv/base/result.hpp"
#include "qv/base/variant_error.hpp"
#include "qv/tunnel/error.hpp"

namespace qv::vpn {

// The failure of the Tessline client, carried by `Error::Stealth` with its own text.
struct StealthError {
  std::string text;
  friend bool operator==(const StealthError&, const StealthError&) = default;
};

// The alternatives of `Error`.
struct ErrorVariants {
  struct Setup {  // "{}"
    std::string text;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  struct RequiresV2 {  // "{} requires middleware API v2; it cannot use API v1"
    std::string protocol;
    friend bool operator==(const RequiresV2&, const RequiresV2&) = default;
  };
  struct ProtocolFailed {  // "{} could not connect. Try Automatic in Settings > ... {}"
    std::string protocol;
    std::string text;
    friend bool operator==(const ProtocolFailed&, const ProtocolFailed&) = default;
  };
  struct Middleware {  // "middleware: {}"
    api::ApiError error;
    friend bool operator==(const Middleware&, const Middleware&) = default;
  };
  struct Tunnel {  // "tunnel: {}"
    tunnel::Error error;
    friend bool operator==(const Tunnel&, const Tunnel&) = default;
  };
  struct NoEndpoint {  // "the middleware returned no endpoint"
    friend bool operator==(const NoEndpoint&, const NoEndpoint&) = default;
  };
  struct InvalidField {  // "the middleware returned an invalid {}: {}"
    std::string field;
    std::string text;
    friend bool operator==(const InvalidField&, const InvalidField&) = default;
  };
  struct NoHandshake {  // "no handshake with {} within {}" (short duration text)
    std::string endpoint;
    std::chrono::nanoseconds within{};
    friend bool operator==(const NoHandshake&, const NoHandshake&) = default;
  };
  struct Cancelled {  // "the connection attempt was cancelled"
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct NoNetwork {  // "no network connection (no default route outside the VPN)"
    friend bool operator==(const NoNetwork&, const NoNetwork&) = default;
  };
  struct Stealth {  // the Tessline client's own text
    StealthError error;
    friend bool operator==(const Stealth&, const Stealth&) = default;
  };
  struct NoStealth {  // "this location does not offer Tessline"
    friend bool operator==(const NoStealth&, const NoStealth&) = default;
  };
  struct WireGuardFailed {  // "WireGuard could not connect. Try Automatic ... {}"
    std::string text;
    friend bool operator==(const WireGuardFailed&, const WireGuardFailed&) = default;
  };
  struct StealthFailed {  // "Tessline could not connect. Try Automatic ... {}"
    std::string text;
    friend bool operator==(const StealthFailed&, const StealthFailed&) = default;
  };
  struct AllFailed {  // "no protocol connected. WireGuard: {}. Others: {}"
    std::string wireguard;
    std::string others;
    friend bool operator==(const AllFailed&, const AllFailed&) = default;
  };
  struct Platform {  // "{}": failures of the platform host
    std::string text;
    friend bool operator==(const Platform&, const Platform&) = default;
  };
  struct AnotherVpn {  // "another VPN app is active"
    friend bool operator==(const AnotherVpn&, const AnotherVpn&) = default;
  };

  using Variant = std::variant<Setup, RequiresV2, ProtocolFailed, Middleware, Tunnel, NoEndpoint,
                               InvalidField, NoHandshake, Cancelled, NoNetwork, Stealth, NoStealth,
                               WireGuardFailed, StealthFailed, AllFailed, Platform, AnotherVpn>;
};

// The error of a connection attempt and of everything below it (offers, phases, engines).
// Every text is English and shown to the user or logged as it is; `text()` is the display
// form. Whoever holds a value owns it.
class Error : public base::VariantError<ErrorVariants> {
 public:
  using VariantError::VariantError;

  // Fatal errors end an automatic run at once and are never rewritten: `Cancelled`, and
  // `Middleware` of an `Http` answer with status 400, 401 or 403.
  bool is_fatal() const;

  std::string text() const;
};

template <class T>
using Result = qv::Result<T, Error>;

}  // namespace qv::vpn
