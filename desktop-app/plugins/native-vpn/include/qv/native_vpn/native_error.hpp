#pragma once

// The failure of a native VPN operation, and how a native answer becomes a result.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qv/base/result.hpp"

namespace qv::native_vpn {

class NativeError {
 public:
  struct Denied {
    friend bool operator==(Denied, Denied) = default;
  };
  struct NoConfiguration {
    friend bool operator==(NoConfiguration, NoConfiguration) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  NativeError(Denied value) : value_(value) {}
  NativeError(NoConfiguration value) : value_(value) {}
  NativeError(Failed value) : value_(std::move(value)) {}

  bool denied() const { return std::holds_alternative<Denied>(value_); }
  bool no_configuration() const { return std::holds_alternative<NoConfiguration>(value_); }
  // "the VPN permission was not given", "no VPN configuration yet", or the failure's text.
  std::string text() const;

  friend bool operator==(const NativeError&, const NativeError&) = default;

 private:
  std::variant<Denied, NoConfiguration, Failed> value_;
};

// Code 0: the message, empty when none; 2: Denied; 3: NoConfiguration; any other code:
// Failed with the message, "fail" when none. The messages of codes 2 and 3 are dropped.
Result<std::string, NativeError> completion_result(std::int32_t code,
                                                   std::optional<std::string> message);

}  // namespace qv::native_vpn
