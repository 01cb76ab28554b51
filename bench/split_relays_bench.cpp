// Resident memory of idle TCP relays of the split proxy.
//
// Each relay carries a flow of the interception's own kind (an accepted TCP connection on
// loopback, as TPROXY hands it over) over a real outgoing connection to a loopback server; once
// every relay is open and idle (the app and the server send nothing), the growth of the
// process's resident memory per relay is reported. An idle relay holds one pending read on each
// side: the target is at most two 64 KiB receive buffers per relay, with 4 KiB for the relay's
// own state and its sockets' objects.
//
// Usage: qv_bench_split_relays [relays, default 1000]
// Exit status: 0 target met, 1 above it, 2 a step failed.

#include <fmt/format.h>
#include <sys/resource.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/netext/outgoing_connection.hpp"
#include "qv/tunnel_extension/relay_queue.hpp"
#include "qv/tunnel_extension/split_relays.hpp"
#include "tproxy_flow.hpp"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kTargetPerRelay = 2 * 65536 + 4096;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "qv_bench_split_relays: {}\n", what);
  std::exit(2);
}

// A field of /proc/self/status in KiB.
std::size_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// Accepts connections on loopback and keeps them.
class Holder {
 public:
  explicit Holder(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t held() const { return held_.load(); }
  std::vector<tcp::socket> take() { return std::move(sockets_); }

 private:
  void accept() {
    acceptor_.async_accept([this](asio::error_code error, tcp::socket socket) {
      if (error) return;
      sockets_.push_back(std::move(socket));
      held_.store(sockets_.size());
      accept();
    });
  }

  tcp::acceptor acceptor_;
  std::vector<tcp::socket> sockets_;
  std::atomic<std::size_t> held_ = 0;
};

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t relays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  // Four descriptors per relay: the app's end, the flow, the connection and the server's end.
  const rlimit wanted{relays * 4 + 256, relays * 4 + 256};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) fail("cannot raise the descriptor limit");

  asio::io_context io;
  Holder apps_side(io);    // where the apps' connections land, as the interception's listener
  Holder remote_side(io);  // the remote server
  auto guard = asio::make_work_guard(io);
  std::thread network([&] { io.run(); });

  // The apps' connections and the flows made of them, before anything is measured.
  std::vector<tcp::socket> apps;
  for (std::size_t i = 0; i < relays; ++i) {
    tcp::socket app(io);
    asio::error_code error;
    app.connect({asio::ip::make_address("127.0.0.1"), apps_side.port()}, error);
    if (error) fail("connecting an app: " + error.message());
    apps.push_back(std::move(app));
  }
  if (!wait_for([&] { return apps_side.held() == relays; })) fail("the apps were not accepted");
  // The flows' sockets belong to the network thread, as the interception's do.
  auto loop = std::make_shared<qv::netext::network::FlowLoop>(io.get_executor());
  std::promise<std::vector<std::shared_ptr<qv::netext::network::TproxyTcpFlow>>> made;
  asio::post(io, [&] {
    std::vector<std::shared_ptr<qv::netext::network::TproxyTcpFlow>> list;
    for (auto& socket : apps_side.take()) {
      list.push_back(qv::netext::network::TproxyTcpFlow::make(
          loop, std::move(socket), qv::netext::FlowMetaData{"/usr/bin/app", std::nullopt}));
    }
    made.set_value(std::move(list));
  });
  auto flows = made.get_future().get();
  qv::tunnel_extension::RelayQueue queue;
  std::this_thread::sleep_for(200ms);
  const std::size_t before = status_kib("VmRSS");

  std::atomic<std::size_t> finished = 0;
  std::vector<std::shared_ptr<qv::tunnel_extension::TCPRelay>> running;
  const auto started_at = std::chrono::steady_clock::now();
  for (auto& flow : flows) {
    auto relay = std::make_shared<qv::tunnel_extension::TCPRelay>(
        flow,
        qv::netext::make_outgoing_connection(
            qv::netext::Transport::Tcp,
            qv::netext::HostEndpoint{"127.0.0.1", std::to_string(remote_side.port())},
            std::nullopt),
        queue.executor(), [&](const qv::tunnel_extension::Relay*) { ++finished; });
    relay->start();
    running.push_back(std::move(relay));
  }
  if (!wait_for([&] { return remote_side.held() == relays; })) fail("the relays did not connect");
  const auto set_up = std::chrono::steady_clock::now() - started_at;
  std::this_thread::sleep_for(1s);  // every relay reads on both sides
  if (finished != 0) fail(fmt::format("{} relays ended while idle", finished.load()));
  const std::size_t after = status_kib("VmRSS");

  const double per_relay = (static_cast<double>(after) - static_cast<double>(before)) * 1024.0 /
                           static_cast<double>(relays);
  fmt::print("{:<36}{:>12}\n", "relays", relays);
  fmt::print("{:<36}{:>12}\n", "set-up of all relays (ms)",
             std::chrono::duration_cast<std::chrono::milliseconds>(set_up).count());
  fmt::print("{:<36}{:>12}\n", "VmRSS before (KiB)", before);
  fmt::print("{:<36}{:>12}\n", "VmRSS with idle relays (KiB)", after);
  fmt::print("{:<36}{:>12.1f}\n", "per idle relay (KiB)", per_relay / 1024.0);
  fmt::print("{:<36}{:>12.1f}\n", "target per relay (KiB, at most)",
             static_cast<double>(kTargetPerRelay) / 1024.0);

  for (auto& relay : running) relay->stop();
  running.clear();
  wait_for([&] { return finished == relays; });
  guard.reset();
  io.stop();
  network.join();
  loop->end();
  return per_relay <= static_cast<double>(kTargetPerRelay) ? 0 : 1;
}
