#pragma once

#include <string>
#include <variant>

#include "qv/base/result.hpp"
#include "qv/base/variant_error.hpp"

namespace qv::tunnel {

// The alternatives of `Error`.
struct ErrorVariants {
  // "invalid key: {}", with the decoder's reason or the decoded length.
  struct InvalidKey {
    std::string reason;
    friend bool operator==(const InvalidKey&, const InvalidKey&) = default;
  };
  // "invalid IP prefix: {}", with the refused text.
  struct InvalidPrefix {
    std::string prefix;
    friend bool operator==(const InvalidPrefix&, const InvalidPrefix&) = default;
  };
  // "WireGuard returned a malformed configuration"
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // "WireGuard did not start: {}", with the bridge's error text (maybe empty).
  struct DidNotStart {
    std::string reason;
    friend bool operator==(const DidNotStart&, const DidNotStart&) = default;
  };
  // "the tunnel is not running"
  struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
  };

  using Variant = std::variant<InvalidKey, InvalidPrefix, Malformed, DidNotStart, NotRunning>;
};

// The failures of the WireGuard keys, prefixes, UAPI texts and tunnel. `text()` is the
// display form; no variant ever carries key material.
class Error : public base::VariantError<ErrorVariants> {
 public:
  using VariantError::VariantError;

  std::string text() const;
};

template <class T>
using Result = qv::Result<T, Error>;

}  // namespace qv::tunnel
