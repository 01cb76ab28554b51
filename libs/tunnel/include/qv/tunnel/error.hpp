#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qv/base/result.hpp"

namespace qv::tunnel {

// The failures of the WireGuard keys, prefixes, UAPI texts and tunnel. `text()` is the
// display form; no variant ever carries key material.
class Error {
 public:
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

  template <class V>
  requires std::constructible_from<Variant, V&&> Error(V&& variant)
      : variant_(std::forward<V>(variant)) {}

  const Variant& variant() const { return variant_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Variant variant_;
};

template <class T>
using Result = qv::Result<T, Error>;

}  // namespace qv::tunnel

template <>
struct fmt::formatter<qv::tunnel::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::tunnel::Error& error, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
