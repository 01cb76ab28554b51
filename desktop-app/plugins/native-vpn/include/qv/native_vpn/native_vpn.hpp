#pragma once

// The native VPN layer: what the desktop app asks of the system's VPN, as one interface.
//
// Every operation that takes a `Completion` copies its arguments, returns at once and answers
// exactly once (code 0 success, 1 failure with a text, 2 the VPN permission refused, 3 no
// configuration yet) on the layer's main strand; an answer that depends on something that
// never comes may never come, and the waiter's own time-out ends the wait. Status reports go
// to the callback given to `init`, on the main strand.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qv/native_vpn/completion.hpp"

namespace qv::native_vpn {

// (kind, code, message): kind 0 the packet tunnel's status, 1 the tunnel extension's
// activation, 2 the shared IKEv2 configuration's status. The message is valid only during
// the call.
using StatusCallback =
    std::function<void(std::int32_t kind, std::int32_t code, const std::optional<std::string>&)>;

class NativeVpn {
 public:
  virtual ~NativeVpn() = default;

  // Once per process: remembers the callback, starts following the statuses and loads the
  // packet tunnel's configuration.
  virtual void init(StatusCallback on_status) = 0;
  // Code 0 with the configuration's description, 1, or 3.
  virtual void apply_profile(std::optional<std::string> profile, bool arm, Completion done) = 0;
  // Code 0, 1 or 2.
  virtual void start(std::string options, std::optional<std::string> profile, Completion done) = 0;
  // Code 0 or 1.
  virtual void stop(Completion done) = 0;
  // Code 0 with the reply text, or 1.
  virtual void send(std::string message, Completion done) = 0;
  // Code 0 with the last disconnect error's description, or without a message.
  virtual void last_error(Completion done) = 0;
  // Code 0 or 1.
  virtual void forget_token(Completion done) = 0;
  // The user's sign-in token, none when there is none. On the caller's thread.
  virtual std::optional<std::string> token() = 0;
  // 2: desktop.
  virtual int form_factor() const { return 2; }
  // The split-tunnel proxy's configuration: with rules, saved enabled with them and, when
  // `start_now`, started or (running) told the new rules; without, stopped and disabled.
  // Code 0, 1 or 2.
  virtual void apply_split_proxy(std::optional<std::string> rules, bool start_now,
                                 Completion done) {
    (void)rules;
    (void)start_now;
    done.complete(1, "no split-tunnel proxy");
  }
  // The 1.x split-tunnel proxy's clean-up: code 0 with its summary, or 1 with what failed.
  virtual void cleanup_1x(Completion done) { done.complete(1, "no split-tunnel proxy"); }
  // Submits the tunnel extension's activation again (the user asked); returns at once.
  virtual void extension_retry() {}
  // The app's window became active: the extension's state is checked again; returns at once.
  virtual void became_active() {}
};

}  // namespace qv::native_vpn
