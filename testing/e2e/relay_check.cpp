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
//   qv-relay-check streams <exit host> <port> <username> <password> <origin host> <origin port>
//                          <streams> <body bytes> <bytes a second>
//     Opens that many CONNECT streams on one connection, each reading "/large" at the rate;
//     prints {"opened"} once every stream has bytes, then waits for the exit's GOAWAY, asks
//     the old connection for one more stream, opens one on a new connection and lets the old
//     ones finish: {"refused_on_old", "new_answer", "bodies", "open_at_goaway"} or {"error"}
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

qv::browser_relay::RelayResult<std::unique_ptr<qv::browser_relay::RelayStream>> open_get(
    asio::thread_pool& pool, qv::browser_relay::RelayConnection& connection,
    const std::string& origin, std::uint16_t port, const std::string& target) {
  auto opened = run(pool, connection.open(origin, port, std::chrono::seconds(20)));
  if (!opened) return opened;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n";
  auto written = run(pool, (*opened)->write({reinterpret_cast<const std::uint8_t*>(request.data()),
                                             request.size()}));
  if (!written) return qv::unexpected(written.error());
  return opened;
}

// One stream read to its end at `rate` bytes a second.
struct PacedRead {
  std::atomic<std::uint64_t> read{0};
  std::atomic<bool> done{false};
  std::string error;
};

asio::awaitable<void> read_paced(std::unique_ptr<qv::browser_relay::RelayStream> stream,
                                 double rate, PacedRead& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> buffer(16 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto got = co_await stream->read(buffer);
    if (!got) {
      state.error = got.error().message;
      break;
    }
    if (*got == 0) break;
    state.read += *got;
    timer.expires_at(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(state.read / rate)));
    co_await timer.async_wait(asio::use_awaitable);
  }
  state.done = true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

nlohmann::json streams(char** args) {
  using qv::browser_relay::RelayConnection;
  const std::string origin = args[4];
  const auto origin_port = static_cast<std::uint16_t>(std::stoul(args[5]));
  const auto count = std::stoul(args[6]);
  const std::string body_bytes = args[7];
  const double rate = std::stod(args[8]);
  asio::thread_pool pool(2);
  const qv::browser_provider::ExitRelay relay(pool.get_executor(), credential_of(args));
  auto connected = run(pool, RelayConnection::connect(pool.get_executor(), relay.configuration()));
  if (!connected) return {{"error", connected.error().message}};
  auto& old = **connected;

  // Every stream opened first, then all read together: none ends long before the others.
  std::vector<std::unique_ptr<qv::browser_relay::RelayStream>> opened;
  for (std::size_t i = 0; i < count; ++i) {
    auto stream = open_get(pool, old, origin, origin_port, "/large?bytes=" + body_bytes);
    if (!stream) return {{"error", "stream " + std::to_string(i) + ": " + stream.error().message}};
    opened.push_back(std::move(*stream));
  }
  std::vector<std::unique_ptr<PacedRead>> reads;
  for (auto& stream : opened) {
    reads.push_back(std::make_unique<PacedRead>());
    asio::co_spawn(pool, read_paced(std::move(stream), rate, *reads.back()), asio::detached);
  }
  const auto all = [&](auto predicate) { return std::ranges::all_of(reads, predicate); };
  if (!wait_until([&] { return all([](const auto& r) { return r->read > 0 || r->done; }); },
                  std::chrono::seconds(30))) {
    return {{"error", "not every stream got bytes"}};
  }
  std::puts(nlohmann::json{{"opened", count}}.dump().c_str());
  std::fflush(stdout);

  if (!wait_until([&] { return !old.usable(); }, std::chrono::seconds(30))) {
    return {{"error", "no GOAWAY came"}};
  }
  const auto open_at_goaway = std::ranges::count_if(reads, [](const auto& r) { return !r->done; });
  const bool refused_on_old = !run(pool, old.open(origin, origin_port, std::chrono::seconds(5)));
  auto fresh = run(pool, RelayConnection::connect(pool.get_executor(), relay.configuration()));
  if (!fresh) return {{"error", "new connection: " + fresh.error().message}};
  auto probe = open_get(pool, **fresh, origin, origin_port, "/");
  if (!probe) return {{"error", "stream on the new connection: " + probe.error().message}};
  std::string answer;
  std::vector<std::uint8_t> buffer(qv::browser_relay::RelayStream::kMaxRead);
  for (;;) {
    auto got = run(pool, (*probe)->read(buffer));
    if (!got) return {{"error", "reading on the new connection: " + got.error().message}};
    if (*got == 0) break;
    answer.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (!wait_until([&] { return all([](const auto& r) { return r->done.load(); }); },
                  std::chrono::seconds(120))) {
    return {{"error", "old streams did not finish"}};
  }
  nlohmann::json bodies = nlohmann::json::array();
  for (const auto& r : reads) {
    if (!r->error.empty()) return {{"error", "old stream: " + r->error}};
    bodies.push_back(r->read.load());
  }
  const auto head_end = answer.find("\r\n\r\n");
  return {{"refused_on_old", refused_on_old},
          {"new_answer", head_end == std::string::npos ? answer : answer.substr(head_end + 4)},
          {"bodies", bodies},
          {"open_at_goaway", open_at_goaway}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  nlohmann::json answer;
  if (mode == "probe" && argc == 8) {
    answer = probe(argv + 2);
  } else if (mode == "slow" && argc == 11) {
    answer = slow(argv + 2);
  } else if (mode == "streams" && argc == 11) {
    answer = streams(argv + 2);
  } else {
    std::fputs("usage: qv-relay-check probe|slow ... (see the source)\n", stderr);
    return 2;
  }
  std::puts(answer.dump().c_str());
  return 0;
}
