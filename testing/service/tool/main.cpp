// qv-local-service: runs the local service until SIGTERM or SIGINT.
//
//   qv-local-service [--bind ADDRESS] [--port N] [--state-dir DIR] [--host-name NAME]...
//                    [--token TOKEN]...
//
// Prints "base_url=<url>", "ca_file=<path>" and "wireguard_public_key=<key>", one a line, once
// the service listens.

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/testing/local_service.hpp"

namespace {

// The tokens stay apart from the options because they are added to the service once it has
// started.
struct Arguments {
  qv::testing::LocalService::Options options;
  std::vector<std::string> tokens;
};

// The whole text must be a number from 0 to 65535: "70000" overflows, "80x" leaves a rest, and
// both give nullopt, as empty text does.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

qv::Result<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Checked before the flag is recognised, so an unknown flag in last place is reported as
    // needing a value.
    if (i + 1 >= argc) return qv::unexpected(fmt::format("{} needs a value", flag));
    const std::string value = argv[++i];
    if (flag == "--bind") {
      arguments.options.bind_address = value;
    } else if (flag == "--port") {
      const auto port = parse_port(value);
      if (!port) return qv::unexpected(fmt::format("not a port: {}", value));
      arguments.options.port = *port;
    } else if (flag == "--state-dir") {
      arguments.options.state_dir = value;
    } else if (flag == "--host-name") {
      // Repeated host names and tokens add up, while for the other flags the last value wins.
      arguments.options.host_names.push_back(value);
    } else if (flag == "--token") {
      arguments.tokens.push_back(value);
    } else {
      return qv::unexpected(fmt::format("unknown flag: {}", flag));
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    fmt::print(stderr, "qv-local-service: {}\n", arguments.error());
    // Status 2 means a bad command line; a service that fails to start gives 1.
    return 2;
  }
  // Blocked before the server's threads exist, so that only sigwait() below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = qv::testing::LocalService::start(std::move(arguments->options));
  if (!service) {
    fmt::print(stderr, "qv-local-service: {}\n", service.error());
    return 1;
  }
  // Added before the lines are printed, so whoever waits for base_url finds the tokens in place.
  for (auto& token : arguments->tokens) (*service)->add_token(std::move(token));
  fmt::print("base_url={}\nca_file={}\nwireguard_public_key={}\n", (*service)->base_url(),
             (*service)->ca_file().string(), (*service)->wireguard_public_key());
  // Stdout into a pipe is buffered in full; without the flush a waiting parent would see nothing
  // while sigwait() blocks.
  std::fflush(stdout);

  int received = 0;
  // A signal that came during the start stays pending, as it is blocked, and ends this wait at
  // once.
  sigwait(&stop_signals, &received);
  (*service)->stop();
  return 0;
}
