// qv-world: builds the whole-system world (an "internet" namespace with the local service,
// its WireGuard server and DNS, and a "machine" namespace for the product) and keeps it until
// SIGINT or SIGTERM, then removes everything. For the demo and for trying the product by hand.
//
// Besides "local", it offers "paris" and "london" (served by "paris-1" and "london-1"), so the
// desktop app's connect button and its menu's first locations connect.
// With --stealth, the offers carry the Tessline transport of the service's Tessline server too.
//
// Prints one line "machine=<namespace> token-file=<path>" once the world is ready. The token
// file holds a desktop sign-in token the service accepts and the app restores (root-only,
// removed at the end).

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv/base/encoding.hpp"
#include "qv/world/service_world.hpp"

namespace {

// A desktop sign-in token (JWT-shaped: its claims name the demo user and expire in 30 days)
// with a random signature, so that every world has its own.
std::string random_token() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string signature = "demo-";
  for (int i = 0; i < 16; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    signature += fmt::format("{:02x}", byte);
  }
  const auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::days(30))
          .count();
  const auto claims =
      fmt::format(R"({{"userId":"demo","email":"demo@example.com","deviceFingerprint":"demo",)"
                  R"("type":"desktop","exp":{},"planCode":"plus"}})",
                  expiry);
  return qv::base::base64url_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})")) + "." +
         qv::base::base64url_encode(claims) + "." + qv::base::base64url_encode(signature);
}

}  // namespace

int main(int argc, char** argv) {
  const bool stealth = argc == 2 && std::string(argv[1]) == "--stealth";
  if (argc > 2 || (argc == 2 && !stealth)) {
    fmt::print(stderr, "usage: qv-world [--stealth]\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so every thread leaves them to sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto missing = qv::world::unavailable()) {
    fmt::print(stderr, "qv-world: {}\n", *missing);
    return 2;
  }
  auto world = qv::world::ServiceWorld::create();
  if (!world) {
    fmt::print(stderr, "qv-world: {}\n", world.error());
    return 1;
  }
  (*world)->offer_locations({"paris", "london"});
  if (stealth) (*world)->offer_stealth();
  const std::string token = random_token();
  (*world)->service().add_token(token);
  const std::filesystem::path token_file = (*world)->world().directory() / "token";
  {
    const mode_t previous = umask(0077);
    std::ofstream(token_file) << token;
    umask(previous);
  }
  fmt::print("machine={} token-file={}\n", (*world)->machine().name(), token_file.string());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::filesystem::remove(token_file);
  return 0;
}
