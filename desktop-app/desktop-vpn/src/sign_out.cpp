/*
 * Signs out by stopping the VPN, clearing the saved token flag and dropping the token, carrying on
 * past logged failures. The disconnect comes first because it uses the token to release an IKEv2
 * lease.
 */
#include "qv/desktop_vpn/sign_out.hpp"

#include "qv/base/log.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"

namespace qv::desktop_vpn {

asio::awaitable<void> sign_out(desktop_link::Link& link) {
  auto stopped = co_await link::disconnect(link);
  if (!stopped) {
    base::log::warn(desktop_link::kLinkLog, "stopping the VPN: {}", stopped.error().text());
  }
  link.lock_state()->file.extension_token = false;
  link.save_link_file();
  auto forgotten = co_await link.bridge().forget_token();
  if (!forgotten) {
    base::log::warn(desktop_link::kLinkLog, "the extension's sign-in: {}",
                    forgotten.error().text());
  }
}

}  // namespace qv::desktop_vpn
