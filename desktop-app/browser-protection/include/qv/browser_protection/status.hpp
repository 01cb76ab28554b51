#pragma once

// `ProtectionStatus`: the browser protection as the window sees it, and its JSON form.

#include <optional>
#include <string>
#include <string_view>

#include "qv/json/codec.hpp"

namespace qv::browser_protection {

struct ProtectionStatus {
  bool supported = false;
  // "off", "stopped", "starting" or "running".
  std::string proxy = "off";
  bool awaiting_approval = false;
  bool last_attempt_failed = false;
  // "approval", "allowed" or "none".
  std::string system_extension = "none";
  bool configured = false;
  bool safari_extension = false;
  bool missing_from_app = false;
  std::optional<std::string> problem;

  bool running() const { return proxy == "running"; }
  friend bool operator==(const ProtectionStatus&, const ProtectionStatus&) = default;
};

// The window's form: exactly the nine keys, in the record's order.
json::Json to_json(const ProtectionStatus& status);

// The proxy's word for a native status reading (2 starting, 3 running, 1 stopped, else off).
std::string_view proxy_word(int status);

}  // namespace qv::browser_protection
