// The desktop app's link to the VPN core (see README.md):
//  1. get_state round trips from the app's link through the native layer and the system VPN
//     service to the real core (root; the product in a ServiceWorld), median and p99;
//  2. reading a 128-event answer: every event applied and emitted;
//  3. memory after 10,000 requests abandoned while the service never answers.

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <fstream>
#include <thread>

#include "native_stub.hpp"
#include "product_bench.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/ipc/messages.hpp"
#include "qv/native_vpn/native_bridge.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"
#include "recording_sink.hpp"
#include "scripted_service.hpp"

namespace {

using qv::bench::Clock;
using qv::bench::must;
using qv::desktop_link::Link;
using qv::netext::VpnStatus;
namespace native_vpn = qv::native_vpn;
namespace ipc = qv::ipc;

// Only the median is held to this, and strictly: a median of exactly 5.0 ms misses. The p99 is
// printed for information and decides nothing.
constexpr double kMedianTargetMs = 5.0;

// The app's run time on a thread of its own, with the native layer and the link on it.
struct App {
  // The order matters. The link is made before init is called, because the status callback
  // dereferences it, and the thread starts last, so nothing runs on io while the members are still
  // being set. The callback keeps a bare this, so the App must stay where it was built.
  explicit App(const std::filesystem::path& socket, const std::filesystem::path& folder) {
    native = std::make_shared<native_vpn::ServiceNativeVpn>(
        asio::make_strand(io.get_executor()), clock, socket, [] { return std::nullopt; });
    link = std::make_shared<Link>(std::make_shared<native_vpn::NativeBridge>(native),
                                  folder / "vpn-link.json",
                                  std::make_shared<qv::desktop_link::RecordingSink>(), clock);
    native->init([this](std::int32_t kind, std::int32_t code, const std::optional<std::string>& m) {
      link->on_native_status(native_vpn::native_status_from(kind, code, m));
    });
    runner = std::thread([this] { io.run(); });
  }
  // Stopping io makes run() return even with operations still pending, and the join makes sure no
  // handler is running when the members go. Without the join, destroying the still joinable thread
  // would end the process.
  ~App() {
    native.reset();
    work.reset();
    io.stop();
    runner.join();
  }
  // Starts the coroutine on the runner thread and blocks the caller until its result is there; an
  // exception from it is thrown again here. Never call this from a handler on io: the only thread
  // that could finish the operation would be the one waiting.
  template <class T>
  T run(asio::awaitable<T> operation) {
    return asio::co_spawn(io, std::move(operation), asio::use_future).get();
  }

  // Declared first so that it is destroyed last: the native layer's strand is built on it. The
  // clock likewise stands before the two objects that are handed it.
  asio::io_context io;
  // Keeps run() from returning whenever no operation is pending, as between two requests.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  qv::base::SteadyClock clock;
  std::shared_ptr<native_vpn::ServiceNativeVpn> native;
  std::shared_ptr<Link> link;
  std::thread runner;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Counts the whole process, so in the abandoned-requests run the scripted service's own memory is
// included.
std::uint64_t resident_kib_of_self() {
  return must(qv::bench::resident_kib(::getpid()), "resident memory").total;
}

// The name is a writable array because mkdtemp replaces the X's in place. The caller removes the
// folder.
std::filesystem::path temporary_folder() {
  char name[] = "/tmp/qv-bench-link-XXXXXX";
  if (::mkdtemp(name) == nullptr) qv::bench::fail("a temporary folder", "mkdtemp failed");
  return name;
}

// 1: returns whether the median met the target.
bool round_trips_to_the_core(int rounds) {
  static const auto world = must(qv::world::ServiceWorld::create(), "world");
  const std::string token = qv::bench::random_token();
  world->service().add_token(token);
  const auto extension = must(qv::bench::start_extension(*world), "tunnel-extension");
  static qv::netext::VpnServiceClient client(extension.socket);
  static const qv::bench::ExtensionStopper stopper(client, *extension.process);
  must(qv::bench::save_configuration(client), "saving the configuration");
  // The tunnel is brought up by this direct client, not by the app; the app's link only has to
  // notice it.
  must(qv::bench::connect(client, token), "connecting");

  const auto folder = temporary_folder();
  App app(extension.socket, folder);
  // The status reaches the link on the runner thread, so it is polled here, for 30 s at most.
  // Timing starts only once the link sees Connected.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (app.link->lock_state()->tunnel_status != VpnStatus::Connected) {
    if (Clock::now() > deadline) qv::bench::fail("following the status", "not connected");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    qv::bench::stop_if_interrupted();
    // The time includes handing the coroutine to the runner thread and waking this one again.
    const auto start = Clock::now();
    auto answer = app.run(app.link->request(ipc::request::GetState{}));
    if (!answer) qv::bench::fail("get_state", answer.error().text());
    ms.push_back(qv::bench::milliseconds(Clock::now() - start));
  }
  std::filesystem::remove_all(folder);
  const double median = qv::bench::median(ms);
  fmt::print(
      "get_state round trip, app to core ({} rounds): median {:.3f} ms, p99 {:.3f} ms "
      "(target: median under {} ms)\n",
      rounds, median, percentile(ms, 0.99), kMedianTargetMs);
  return median < kMedianTargetMs;
}

// Hands every send the same canned answer at once.
class CannedNative final : public native_vpn::testing::NativeStub {
 public:
  explicit CannedNative(std::string answer) : answer_(std::move(answer)) {}
  void send(std::string message, native_vpn::Completion done) override {
    // The response must carry the id of the request it answers, so it is read back from the
    // message; an unreadable message gets 0.
    auto sent = qv::json::from_text<ipc::ClientMessage>(message);
    const std::uint64_t id = sent ? sent->id : 0;
    // Completes before send returns. The stored events each end in a newline, so the response
    // becomes the last line of the same text, after all of them.
    done.complete(0,
                  answer_ + qv::json::to_compact(ipc::ServerMessage(ipc::server_message::Response{
                                id, ipc::response::State{ipc::tunnel_state::Disconnected{}}})));
  }

 private:
  std::string answer_;
};

// 2
void a_full_answer(int rounds) {
  std::string events;
  for (int i = 0; i < 128; ++i) {
    ipc::ConnectionInfo info;
    info.location = fmt::format("location-{}", i);
    info.dns_servers = {"10.64.0.1", "10.64.0.2"};
    const ipc::Event event = ipc::event::StateChanged{ipc::tunnel_state::Connected{info}};
    events += qv::json::to_compact(ipc::ServerMessage(ipc::server_message::Event{event})) + "\n";
  }
  qv::base::SteadyClock clock;
  asio::io_context io;
  auto window = std::make_shared<qv::desktop_link::RecordingSink>();
  Link link(std::make_shared<native_vpn::NativeBridge>(std::make_shared<CannedNative>(events)),
            std::nullopt, window, clock);
  // Given by hand, since no native layer is initialised here to report a status.
  link.on_native_status(native_vpn::native_status::Tunnel{VpnStatus::Connected});
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    // Only queues the coroutine; it runs inside io.run() below, on this thread, so the clock
    // starts after the set-up.
    auto future = asio::co_spawn(io, link.request(ipc::request::GetState{}), asio::use_future);
    const auto start = Clock::now();
    // The previous run() ended for lack of work and left io stopped. Without the restart the next
    // run() would return at once and future.get() would wait for ever.
    io.restart();
    io.run();
    ms.push_back(qv::bench::milliseconds(Clock::now() - start));
    if (!future.get()) qv::bench::fail("a 128-event answer", "no response");
  }
  // The event count adds up over every round, as they share one window.
  fmt::print(
      "a 128-event answer read, applied and emitted ({} rounds): median {:.3f} ms, "
      "p99 {:.3f} ms; {} events reached the window\n",
      rounds, qv::bench::median(ms), percentile(ms, 0.99), window->events().size());
}

// 3: returns whether memory stayed flat.
bool abandoned_requests(int count) {
  const auto folder = temporary_folder();
  asio::io_context service_io;
  // Answers just enough for the link to reach Connected; any other request, get_state included, is
  // left without a reply.
  native_vpn::testing::ScriptedService service(
      service_io, folder / "service.sock", [](const nlohmann::json& request) {
        const std::string name = request.value("request", "");
        if (name == "load_configuration") {
          return native_vpn::testing::ok(
              {{"configuration", {{"description", "Quorvel VPN"}, {"enabled", true}}}});
        }
        if (name == "follow_status") {
          return native_vpn::testing::ok({{"status", "connected"}, {"last_error", nullptr}});
        }
        return native_vpn::testing::silent();
      });
  // Runs in slices of 20 ms so that a stop request is noticed soon even when the service is idle.
  std::jthread service_thread([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      service_io.restart();
      service_io.run_for(std::chrono::milliseconds(20));
    }
  });
  App app(folder / "service.sock", folder);
  while (app.link->lock_state()->tunnel_status != VpnStatus::Connected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Goes straight to the bridge, past Link::request. Each waiter is destroyed at the end of its
  // pass, which is what abandons the request. A 1 ms pause at every 64th request (157 of them in
  // 10,000) and the half second at the end give the other threads time to close connections before
  // memory is read.
  const auto abandon = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Abandoned at once, as a time-out would: the layer closes the connection.
      auto waiter =
          app.link->bridge().begin_send("{\"id\":1,\"request\":{\"type\":\"get_state\"}}");
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  abandon(1000);  // warm-up: allocator pools and the service's buffers
  const std::uint64_t before = resident_kib_of_self();
  abandon(count);
  const std::uint64_t after = resident_kib_of_self();
  service_thread.request_stop();
  service_thread.join();
  std::filesystem::remove_all(folder);
  // Signed, because memory may also shrink: 20,000 KiB before and 19,800 after give -200, which
  // passes, where an unsigned difference would wrap to a huge growth.
  const std::int64_t grown = static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
  fmt::print(
      "{} abandoned requests: resident {} KiB before, {} KiB after ({:+} KiB; target: "
      "under 1024 KiB)\n",
      count, before, after, grown);
  return grown < 1024;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::block_stop_signals();
  qv::base::log::set_sink({.write = {}, .accepts = [](auto level, auto) {
                             return level <= qv::base::log::Level::warn;
                           }});
  // An argument below 10, or one that is not a number (atoi gives 0), becomes 10 rounds.
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  bool met = true;
  a_full_answer(200);
  // The call stands before && met so that it runs whatever the earlier result was. The full-answer
  // run above has no target and cannot change the exit status.
  met = abandoned_requests(10'000) && met;
  // Where the product cannot run, this part is skipped and the exit status rests on the memory
  // target alone.
  if (qv::bench::runnable_here("qv_bench_link")) {
    met = round_trips_to_the_core(rounds) && met;
  }
  return met ? 0 : 1;
}
