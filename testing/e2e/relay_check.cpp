// The browser proxy's relay hop as a program, for worlds that run it in the machine namespace
// (its hosts file and CA bundle): the connection check through an exit, or one slow reader of
// a large body. Prints one JSON object.
//
//   qv-relay-check probe <exit host> <port> <username> <password> <probe url> <egress ip>
//     {"ip", "latencyMs"} or {"error"}
//   qv-relay-check slow <exit host> <port> <username> <password> <origin host> <origin port>
//                       <body bytes> <bytes a second> <seconds>
//     {"read", "base_kib", "peak_kib"}: resident memory once the body flows and at its
//     highest while reading; or {"error"}
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qv/browser_core/browser_api.hpp"
#include "qv/browser_provider/exit_probe.hpp"
#include "qv/browser_provider/exit_relay.hpp"

namespace {

using qv::browser_core::Credential;
using qv::browser_core::Server;

// The process's resident memory (VmRSS), KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

Credential credential_of(char** args) {
  Credential credential;
  credential.host = args[0];
  credential.port = std::stoll(args[1]);
  credential.username = args[2];
  credential.password = args[3];
  return credential;
}

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> call) {
  return asio::co_spawn(pool, std::move(call), asio::use_future).get();
}

nlohmann::json probe(char** args) {
  Server server;
  server.id = "world-exit";
  server.probeUrl = args[4];
  server.egressIP = args[5];
  asio::thread_pool pool(2);
  qv::browser_provider::ProbeOptions options;
  options.pool = &pool;
  auto checked =
      run(pool, qv::browser_provider::ExitProbe::check(server, credential_of(args), options));
  if (!checked) {
    const auto* transport = std::get_if<qv::browser_core::TransportError>(&checked.error());
    return {{"error",
             transport ? transport->detail : qv::browser_core::user_message(checked.error(), "")}};
  }
  return {{"ip", checked->ip}, {"latencyMs", checked->latencyMs}};
}

nlohmann::json slow(char** args) {
  const std::string origin = args[4];
  const auto origin_port = static_cast<std::uint16_t>(std::stoul(args[5]));
  const std::string body_bytes = args[6];
  const double rate = std::stod(args[7]);
  const auto duration = std::chrono::duration<double>(std::stod(args[8]));
  asio::thread_pool pool(2);
  qv::browser_provider::ExitRelay relay(pool.get_executor(), credential_of(args));
  auto opened = run(pool, relay.open(origin, origin_port, std::chrono::seconds(10)));
  if (!opened) return {{"error", opened.error().message}};
  auto& stream = **opened;
  const std::string request =
      "GET /large?bytes=" + body_bytes + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
  auto written = run(
      pool, stream.write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  if (!written) return {{"error", written.error().message}};

  std::vector<std::uint8_t> buffer(qv::browser_relay::RelayStream::kMaxRead);
  std::uint64_t read = 0;
  long base = -1;
  long peak = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < duration) {
    auto got = run(pool, stream.read(buffer));
    if (!got) return {{"error", got.error().message}, {"read", read}};
    if (*got == 0) break;
    read += *got;
    if (base < 0) base = resident_kib();
    peak = std::max(peak, resident_kib());
    // Paced: the next read waits until the bytes so far fit the rate.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(read / rate)));
  }
  stream.cancel();
  return {{"read", read}, {"base_kib", base}, {"peak_kib", peak}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  nlohmann::json answer;
  if (mode == "probe" && argc == 8) {
    answer = probe(argv + 2);
  } else if (mode == "slow" && argc == 11) {
    answer = slow(argv + 2);
  } else {
    std::fputs("usage: qv-relay-check probe|slow ... (see the source)\n", stderr);
    return 2;
  }
  std::puts(answer.dump().c_str());
  return 0;
}
