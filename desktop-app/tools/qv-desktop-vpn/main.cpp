// The desktop app's VPN side without a window: runs the set-up hook with the real native layer
// as the calling user (data folder and user keychain of that user) and serves one JSON line
// per command or hook on standard input:
//
//   {"command": "vpn_connect", "args": {"location": "local"}, "id": 1}
//   {"hook": "tunnel_state", "id": 2}
//
// Standard output gets one JSON line per answer ({"command"|"hook", "id", "answer"} or
// {"command"|"hook", "id", "error"} with the command's error form) and per window event
// ({"event": "service-event"|"service-status", "payload": ...}). Commands run side by side on
// the run time; "id" (any JSON value) is echoed. The log goes to standard error.
//
// Usage: qv-desktop-vpn [--socket PATH]
// Exit: 0 at the end of input, 2 when set-up fails (another app of this user runs), 64 usage.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "line_output.hpp"
#include "line_server.hpp"
#include "qv/base/clock.hpp"
#include "qv/desktop_link/desktop_log.hpp"
#include "qv/desktop_vpn/from_1x.hpp"
#include "qv/desktop_vpn/setup_link.hpp"
#include "qv/keychain/user_keychain.hpp"
#include "qv/native_vpn/keychain_token.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"
#include "qv/netext/service.hpp"

int main(int argc, char** argv) {
  using namespace qv;
  std::filesystem::path socket_path = netext::ServiceOptions{}.socket_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else {
      std::fputs("usage: qv-desktop-vpn [--socket PATH]\n", stderr);
      return 64;
    }
  }
  auto logger = desktop_link::make_desktop_logger();
  desktop_link::forward_base_log(logger);

  base::SteadyClock clock;
  asio::io_context io;
  auto work = asio::make_work_guard(io);

  std::optional<keychain::UserKeychain> user_keychain;
  if (auto place = keychain::SealedFilesPlace::from_environment()) {
    user_keychain.emplace(clock, keychain::UserKeychainOptions{.files = *place});
  }
  native_vpn::TokenReader read_token;
  if (user_keychain) read_token = native_vpn::keychain_token_reader(*user_keychain);

  auto output = std::make_shared<tools::LineOutput>();
  desktop_vpn::AppHandle app{
      .executor = io.get_executor(),
      .native = std::make_shared<native_vpn::ServiceNativeVpn>(asio::make_strand(io.get_executor()),
                                                               clock, socket_path, read_token),
      .window = std::make_shared<tools::LineSink>(output),
      .clock = &clock,
      .data_folder = desktop_link::link_data_folder(),
      .link = nullptr,
      .lock = std::nullopt,
      .host = nullptr,
      .wall = nullptr,
      .read_1x = desktop_vpn::from_1x::own_defaults_reader(),
  };
  auto set_up = desktop_vpn::setup_link(app);
  if (!set_up) {
    output->print_error_line(set_up.error());
    logger->error("setting up: {}", set_up.error());
    return 2;
  }

  std::thread runners[2];
  for (auto& runner : runners) runner = std::thread([&io] { io.run(); });

  tools::LineServer server(app, output);
  for (std::string line; std::getline(std::cin, line);) server.serve(line);
  server.wait_for_all();

  work.reset();
  io.stop();
  for (auto& runner : runners) runner.join();
  return 0;
}
