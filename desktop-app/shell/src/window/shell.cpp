/*
 * Assembles the desktop shell: its options become a keychain, a native VPN layer on one strand,
 * the handle the VPN commands share, and the messages host. Parts not known at construction, such
 * as the link and the window, start out null in that handle and are looked up when used. The
 * extension's activation is a separate step that reuses the same strand and socket path, so it can
 * only follow construction.
 */
#include "qv/desktop_shell/shell.hpp"

#include <asio/strand.hpp>

#include "qv/account/account.hpp"
#include "qv/brand/brand.hpp"
#include "qv/browser_protection/protection.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/desktop_shell/messages_host.hpp"
#include "qv/desktop_vpn/from_1x.hpp"
#include "qv/native_vpn/keychain_token.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"
#include "qv/netext/service.hpp"
#include "qv/sysext/systemd_manager.hpp"
#include "qv/webview/gtk/desktop.hpp"

namespace qv::desktop_shell {

ShellOptions Shell::session_options() {
  return {
      .vpn_socket = netext::ServiceOptions{}.socket_path,
      .data_folder = desktop_link::link_data_folder(),
      .open_url = webview::gtk::open_url,
      .launched_at_login = desktop_native::launched_at_login,
      .safari = browser_protection::system_protection_native(),
  };
}

// Reads the data folder from options_, since the parameter has been moved from by then.
Shell::Shell(ShellOptions options)
    : options_(std::move(options)), data_folder_(options_.data_folder) {
  if (auto place = keychain::SealedFilesPlace::from_environment()) {
    keychain_.emplace(clock_, keychain::UserKeychainOptions{.files = *place});
  }
  // Stays empty when the environment names no place for sealed files, and the native layer is then
  // built without a keychain reader.
  native_vpn::TokenReader read_token;
  if (keychain_) read_token = native_vpn::keychain_token_reader(*keychain_);
  auto executor = runtime_.executor();
  // The native layer's main strand, shared with the extension's activation.
  native_main_.emplace(asio::make_strand(executor));
  native_ = std::make_shared<native_vpn::ServiceNativeVpn>(*native_main_, clock_,
                                                           options_.vpn_socket, read_token);
  vpn_app_ = desktop_vpn::AppHandle{
      .executor = executor,
      .native = native_,
      .window = nullptr,
      .clock = &clock_,
      .data_folder = data_folder_,
      .link = nullptr,
      .lock = std::nullopt,
      .host = nullptr,
      .wall = nullptr,
      .read_1x = desktop_vpn::from_1x::own_defaults_reader(),
  };
  // Reads the link at each call, because it is still null here; capturing its value would freeze
  // that null.
  vpn_ = desktop_vpn::vpn_hooks([this] { return vpn_app_.link; });
  messages_host_ = std::make_unique<ShellMessagesHost>(*this);
  // An incomplete set of native functions leaves safari_ empty.
  if (options_.safari.complete()) {
    safari_ = std::make_shared<browser_protection::BrowserProtection>(options_.safari);
  }
}

void Shell::activate_extension() {
  // The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names (the world tests' own systemd).
  sysext::SystemdOptions systemd{.bus_address = {},
                                 .service_socket = options_.vpn_socket,
                                 .own_version = std::string(brand::kVersion),
                                 .start_wait = std::chrono::seconds(10)};
  native_->set_activation(std::make_shared<native_vpn::ExtensionActivation>(
      *native_main_, clock_,
      std::make_shared<sysext::SystemdExtensionManager>(*native_main_, std::move(systemd)),
      [] { return std::optional<std::string>(brand::kVersion); }));
}

Shell::~Shell() {
  // Stops the runtime before the members are destroyed, while what its tasks refer to still
  // exists.
  runtime_.stop();
}

}  // namespace qv::desktop_shell
