#pragma once

// The browser protection's native control as the app reaches it: one function per native call
// (qv/native_browser_protection/browser_protection.h), replaceable in tests. Every function but the
// two openers blocks its caller for a bounded time; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::browser_protection {

// What an attempt to turn the protection on answered: 0 on, 1 on but awaiting the user's
// approval, below 0 failed; the native layer's message, when it gave one.
struct EnableAnswer {
  std::int32_t code = -1;
  std::optional<std::string> message;
};

struct ProtectionNative {
  std::function<bool()> supported;
  // 0 off, 1 stopped, 2 starting, 3 running.
  std::function<std::int32_t()> status;
  std::function<bool()> awaiting_approval;
  // 0 not installed, 1 installed but disabled or awaiting approval, 2 enabled.
  std::function<std::int32_t()> extension_state;
  std::function<bool()> extension_seen;
  // -1 after an activation that did not fail; 4: the app lacks the browser proxy.
  std::function<std::int32_t()> last_failure_code;
  std::function<void()> start_if_ready;
  std::function<void()> resume;
  std::function<EnableAnswer()> enable;
  std::function<void()> disable;
  std::function<void()> open_safari;
  std::function<void()> open_approval;

  // Whether every function is set.
  bool complete() const;
};

// The native library's control (qv/native_browser_protection/browser_protection.h).
ProtectionNative system_protection_native();

}  // namespace qv::browser_protection
