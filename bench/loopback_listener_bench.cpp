// The loopback redirect listener under silent connections (see README.md): the time from a good
// redirect's connect to the outcome with 1,000 silent connections open against none (ratio of
// the medians, target at most 2), and the memory each silent connection costs (target at most
// 16 KiB).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "qv/account/loopback_listener.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/unique_fd.hpp"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kSilent = 1000;
constexpr int kRounds = 30;
constexpr double kRatioLimit = 2.0;
constexpr double kBytesPerConnectionLimit = 16 * 1024;

base::UniqueFd connect_to(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fmt::print(stderr, "connect failed\n");
    std::exit(2);
  }
  return fd;
}

// Heap bytes in use (the run time's sockets, coroutine frames and buffers live there).
double heap_in_use() {
  return static_cast<double>(::mallinfo2().uordblks);
}

struct Runtime {
  Runtime() : runner([this] { io.run(); }) {}
  ~Runtime() {
    work.reset();
    io.stop();
    runner.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
};

struct Round {
  double delivery_ms = 0;
  double bytes_per_silent = 0;
};

// One listener: `silent` connections that never write, then one good redirect, timed.
Round run_round(Runtime& runtime, base::Clock& clock, int silent) {
  auto listener = account::in_app::bind_loopback_listener(runtime.io.get_executor());
  if (!listener) std::exit(2);
  const std::uint16_t port = listener->port;
  auto wait = asio::co_spawn(
      runtime.io,
      account::in_app::wait_for_redirect(
          std::move(*listener), {"/apple", "S", "Apple", account::in_app::is_apple_cancel}, clock),
      asio::use_future);
  const double before = heap_in_use();
  std::vector<base::UniqueFd> quiet;
  quiet.reserve(static_cast<std::size_t>(silent));
  for (int i = 0; i < silent; ++i) quiet.push_back(connect_to(port));
  // The listener has taken them all in once its heap stops growing.
  for (double last = -1; silent > 0 && heap_in_use() != last;) {
    last = heap_in_use();
    std::this_thread::sleep_for(200ms);
  }
  // Both kinds of round leave the run time idle as long before the timed redirect.
  std::this_thread::sleep_for(400ms);
  Round round;
  if (silent > 0) round.bytes_per_silent = (heap_in_use() - before) / silent;

  const std::string request = "GET /apple?state=S&code=C HTTP/1.1\r\n\r\n";
  const auto start = Steady::now();
  auto good = connect_to(port);
  if (::write(good.get(), request.data(), request.size()) < 0) std::exit(2);
  const auto outcome = wait.get();
  round.delivery_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (!outcome || !std::holds_alternative<account::in_app::RedirectOutcome>(*outcome)) {
    fmt::print(stderr, "no outcome\n");
    std::exit(2);
  }
  quiet.clear();
  std::this_thread::sleep_for(silent > 0 ? 500ms : 0ms);  // their handlers end before the next
  return round;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  Runtime runtime;
  base::SteadyClock clock;
  std::vector<double> alone, crowded, bytes;
  for (int i = 0; i < kRounds; ++i) alone.push_back(run_round(runtime, clock, 0).delivery_ms);
  for (int i = 0; i < kRounds; ++i) {
    const Round round = run_round(runtime, clock, kSilent);
    crowded.push_back(round.delivery_ms);
    bytes.push_back(round.bytes_per_silent);
  }
  const double ratio = median(crowded) / median(alone);
  const double per_connection = median(bytes);
  fmt::print("delivery: none silent median {:.3f} ms; {} silent median {:.3f} ms; ratio {:.2f}\n",
             median(alone), kSilent, median(crowded), ratio);
  fmt::print("memory per silent connection: median {:.0f} bytes\n", per_connection);
  const bool met = ratio <= kRatioLimit && per_connection <= kBytesPerConnectionLimit;
  fmt::print("target: ratio at most {}, at most {} bytes per silent connection: {}\n", kRatioLimit,
             kBytesPerConnectionLimit, met ? "met" : "NOT met");
  return met ? 0 : 1;
}
