#pragma once

// The failure of a link operation.

#include <optional>
#include <string>
#include <variant>

#include "qv/ipc/problem.hpp"
#include "qv/native_vpn/native_error.hpp"

namespace qv::desktop_link {

class LinkError {
 public:
  // "not connected to the VPN service"
  struct NotConnected {
    friend bool operator==(NotConnected, NotConnected) = default;
  };
  // The core's own error answer; the text is its message.
  struct Core {
    std::string message;
    std::optional<ipc::Problem> problem;
    friend bool operator==(const Core&, const Core&) = default;
  };
  // "not signed in"
  struct NotSignedIn {
    friend bool operator==(NotSignedIn, NotSignedIn) = default;
  };
  // "the VPN permission was not given"
  struct PermissionDenied {
    friend bool operator==(PermissionDenied, PermissionDenied) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Value = std::variant<NotConnected, Core, NotSignedIn, PermissionDenied, Failed>;

  template <class V>
  requires std::is_constructible_v<Value, V> LinkError(V value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  std::string text() const;

  friend bool operator==(const LinkError&, const LinkError&) = default;

 private:
  Value value_;
};

}  // namespace qv::desktop_link
