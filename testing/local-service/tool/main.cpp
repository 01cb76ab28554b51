// qv-local-service: runs the local service until SIGTERM or SIGINT.
//
//   qv-local-service [--bind ADDRESS] [--port N] [--state-dir DIR] [--host-name NAME]...
//                    [--token TOKEN]... [--server-address ADDRESS] [--wireguard-port N]
//                    [--wireguard-interface NAME [--tunnel-address ADDRESS/PREFIX]
//                     [--dns-host NAME=ADDRESS]...]
//
// --server-address and --wireguard-port set where the offers send the client (default
// 127.0.0.1:51820). --wireguard-interface runs the service's own WireGuard server (as root, in
// the network namespace the program runs in) listening on that port; --dns-host adds a name to
// the DNS server behind the tunnel, at the offers' "dns" address.
//
// Prints "base_url=<url>", "ca_file=<path>", "wireguard_public_key=<key>" and
// "stealth_public_key=<key>", one a line, once the service listens.

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../src/core/program_options.hpp"
#include "qv/local_service/local_service.hpp"

int main(int argc, char** argv) {
  auto arguments =
      qv::local_service::parse_program_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!arguments) {
    fmt::print(stderr, "qv-local-service: {}\n", arguments.error());
    return 2;
  }
  // Blocked before the server's threads exist, so that only sigwait() below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = qv::local_service::LocalService::start(std::move(arguments->service));
  if (!service) {
    fmt::print(stderr, "qv-local-service: {}\n", service.error());
    return 1;
  }
  for (auto& token : arguments->tokens) (*service)->add_token(std::move(token));
  fmt::print("base_url={}\nca_file={}\nwireguard_public_key={}\nstealth_public_key={}\n",
             (*service)->base_url(), (*service)->ca_file().string(),
             (*service)->wireguard_public_key(), (*service)->stealth_public_key());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  (*service)->stop();
  return 0;
}
