#pragma once

// The plugin's awaitable operations over a NativeVpn: each calls its native operation with a
// fresh Completion and turns the answer into a result with `completion_result`. None has a
// time-out of its own; callers that race one drop the wait, and the native side then stops.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/async_serial.hpp"
#include "qv/base/result.hpp"
#include "qv/native_vpn/completion.hpp"
#include "qv/native_vpn/native_error.hpp"
#include "qv/native_vpn/native_vpn.hpp"

namespace qv::native_vpn {

class NativeBridge {
 public:
  explicit NativeBridge(std::shared_ptr<NativeVpn> native) : native_(std::move(native)) {}

  // The configuration's description.
  asio::awaitable<Result<std::string, NativeError>> apply_profile(std::string profile, bool arm);
  asio::awaitable<Result<void, NativeError>> start(std::string options,
                                                   std::optional<std::string> profile);
  asio::awaitable<Result<void, NativeError>> stop();
  // The core's answer text.
  asio::awaitable<Result<std::string, NativeError>> send(std::string message);
  // Sends and gives the waiter, for a caller that races the answer against its own timer.
  CompletionWaiter begin_send(std::string message);
  // The last disconnect error's description; never fails.
  asio::awaitable<std::optional<std::string>> last_error();
  asio::awaitable<Result<void, NativeError>> forget_token();
  std::optional<std::string> token() { return native_->token(); }
  int form_factor() const { return native_->form_factor(); }
  // Both hold the split-proxy lock from before the native call until its answer, so changes of
  // the split-tunnel proxy never overlap each other or the 1.x clean-up.
  asio::awaitable<Result<void, NativeError>> apply_split_proxy(std::optional<std::string> rules,
                                                               bool start_now);
  // The clean-up's summary.
  asio::awaitable<Result<std::string, NativeError>> cleanup_1x();
  void extension_retry() { native_->extension_retry(); }
  void became_active() { native_->became_active(); }

 private:
  // An answer that never came because the native side dropped its end counts as code 1.
  static asio::awaitable<Result<std::string, NativeError>> result_of(CompletionWaiter waiter);

  std::shared_ptr<NativeVpn> native_;
  base::Serial split_proxy_lock_;
};

}  // namespace qv::native_vpn
