#pragma once

// The account code's one seam to the app: events to the window, the main window, the browser,
// the messages check-in and the VPN side of sign-out. The desktop shell implements it; tests
// use RecordingHost (account/tests/recording_host.hpp).

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::account {

// Called from any thread or task of the app; an implementation hands the work on and returns
// without waiting for the window or the check-in.
class Host {
 public:
  virtual ~Host() = default;

  // Emits `event` with the JSON text `payload` to every window and in-app listener. False when
  // the shell could not.
  virtual bool emit(std::string_view event, std::string payload) = 0;

  // Creates the main window when absent, shows it and brings it to the front.
  virtual void open_main_window() = 0;

  // Opens `url` in the user's browser; the opener's failure text otherwise.
  virtual Result<void, std::string> open_link(std::string url) = 0;

  // Starts a check-in of the in-app messages as a task of its own and returns at once.
  virtual void start_messages_check_in(bool force, std::string reason) = 0;

  // The VPN side of sign-out: stops the VPN and makes the tunnel extension forget its token.
  // Reports nothing.
  virtual asio::awaitable<void> vpn_sign_out() = 0;
};

}  // namespace qv::account
