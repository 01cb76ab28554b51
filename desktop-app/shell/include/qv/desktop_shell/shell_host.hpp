#pragma once

// The account code's seam to the app: events through the shell's event hub, the main window,
// the browser, the messages check-in and the VPN side of sign-out.

#include "qv/account/host.hpp"
#include "qv/desktop_shell/shell.hpp"

namespace qv::desktop_shell {

class ShellHost final : public account::Host {
 public:
  explicit ShellHost(Shell& shell) : shell_(shell) {}

  bool emit(std::string_view event, std::string payload) override;
  void open_main_window() override;
  Result<void, std::string> open_link(std::string url) override;
  // Starts a check-in of the in-app messages once they are loaded.
  void start_messages_check_in(bool force, std::string reason) override;
  asio::awaitable<void> vpn_sign_out() override;

 private:
  Shell& shell_;
};

}  // namespace qv::desktop_shell
