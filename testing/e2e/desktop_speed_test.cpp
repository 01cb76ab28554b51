// The speed test as the user runs it: started from the page of the app's window (the app's own
// builder in the ui host, under Xvfb, as the user) with the VPN connected over WireGuard, against
// the local service's speed-test host throttled to a known rate. The app runs at its own phase
// timings (about 35 s): the product has no switch to shorten them.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_app_world.hpp"
#include "qv/speed_test/progress.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using world::ServiceWorld;

// Each of the host's connections moves at most this many bytes a second: the eight workers of a
// phase then move 8 MiB/s, and none of their 25 MiB requests ends within a phase. An upload's
// figure counts the chunks handed to the app's client, so it runs ahead of the host by what
// the buffers between them gain during the measurement; with the buffers below capped, a small
// share of 15 s at this rate. Those buffers (eight connections' send and receive buffers and
// the tunnel's device queue, about 2 MB at most) are worth up to 2 % of the upload, which a
// loaded machine's later start of the host's first byte can add to: the upload's figure gets
// 5 %.
constexpr std::uint64_t kConnectionRate = 1024 * 1024;
constexpr double kTolerance = 0.03;
constexpr double kUploadTolerance = 0.05;
constexpr std::string_view kHostReceiveBuffers = "net.ipv4.tcp_rmem=4096 65536 65536";
constexpr std::string_view kAppSendBuffers = "net.ipv4.tcp_wmem=4096 16384 131072";
constexpr std::string_view kSpeedHostName = "speed.quorvel.com";
constexpr std::string_view kCountTable = "qv_speed_link";  // of the inet family

// The figure the app shows for a rate in bytes per second: megabits of 2^20 bits, times 1.06.
double shown_figure(double bytes_per_second) {
  return bytes_per_second * 8 / 1048576.0 * 1.06;
}

// The rate at which the host moved a transfer's bytes in the span the app measures: the last
// `speed_test::MEASURE_TIME` of each phase, which ends when the app stops counting and closes
// its connections. The phase's warm-up before it, whose connections may start late on a loaded
// machine, is left out on both sides.
double host_rate(const local_service::TransferCount& count) {
  if (!count.first || !count.last || *count.last <= *count.first) return 0;
  const auto span = std::min<std::chrono::steady_clock::duration>(speed_test::MEASURE_TIME,
                                                                  *count.last - *count.first);
  return static_cast<double>(count.bytes_since(*count.last - span)) /
         std::chrono::duration<double>(span).count();
}

// Registers a listener for "speed-test" through the shell, as the front-end's bridge does,
// keeping every payload delivered to the page in window.__speedTest.
constexpr std::string_view kListen = R"(
  const handler = 900001;
  window.__speedTest = [];
  const deliver = window.__QV_EVENT__;
  window.__QV_EVENT__ = (text) => {
    const envelope = JSON.parse(text);
    if (envelope.id === handler && envelope.event === 'speed-test')
      window.__speedTest.push(envelope.payload);
    if (deliver) deliver(text);
  };
  const r = await fetch('ipc://localhost/shell:listen', {method: 'POST',
      body: JSON.stringify({event: 'speed-test', handler})});
  return r.status;)";

// Waits in the page for the run's last event and gives every payload delivered.
constexpr std::string_view kAwaitEnd = R"(
  const ended = () => window.__speedTest.some(p => p.phase === 'done' || p.phase === 'failed');
  while (!ended()) await new Promise(r => setTimeout(r, 100));
  return window.__speedTest;)";

// Bytes on the machine's link to the internet, both ways, since count_link_bytes.
struct LinkBytes {
  std::uint64_t wireguard = 0;  // UDP with the service's WireGuard port
  std::uint64_t tcp = 0;
};

class DesktopSpeedTest : public DesktopAppWorld {
 protected:
  // The hosted app's process is the one the extension must allow.
  DesktopSpeedTest() { allowed_executable_ = QV_DESKTOP_UI_HOST; }

  // The speed-test host as the internet has it: off the machine's link (whose network the VPN
  // leaves local), at the world's target address, which the internet namespace forwards to the
  // service. The machine's hosts file gives its name that address alone (with two, the
  // resolver would prefer the one on the link); written in place, since `ip netns exec` binds
  // the file itself. Before any program starts in the machine.
  void move_speed_host_off_the_link() const {
    const auto forward = world_->internet().check(
        {"nft", "-f", "-"},
        fmt::format("table ip qv_speed_host {{\n  chain prerouting {{\n"
                    "    type nat hook prerouting priority -100; policy accept;\n"
                    "    ip daddr {} tcp dport {} dnat to {}\n  }}\n}}\n",
                    ServiceWorld::kTargetAddress, ServiceWorld::kServicePort,
                    ServiceWorld::kInternetAddress));
    ASSERT_TRUE(forward.has_value()) << forward.error();
    const auto hosts = world_->machine_etc() / "hosts";
    std::istringstream lines(read_text(hosts));
    std::string written;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kept;
      for (std::string word; words >> word;) {
        if (word != kSpeedHostName) kept += kept.empty() ? word : "\t" + word;
      }
      if (kept.find('\t') != std::string::npos) written += kept + "\n";
    }
    std::ofstream(hosts, std::ios::trunc)
        << written << fmt::format("{}\t{}\n", ServiceWorld::kTargetAddress, kSpeedHostName);
  }

  // Counts the link's bytes in an nftables table of the test's own in the machine.
  void count_link_bytes() const {
    const auto link = world_->machine_interface();
    const auto script = fmt::format(
        "table inet {0}\ndelete table inet {0}\n"
        "table inet {0} {{\n"
        "  counter wireguard_bytes {{}}\n  counter tcp_bytes {{}}\n"
        "  chain in {{\n    type filter hook input priority 0; policy accept;\n"
        "    iifname \"{1}\" udp sport {2} counter name \"wireguard_bytes\"\n"
        "    iifname \"{1}\" meta l4proto tcp counter name \"tcp_bytes\"\n  }}\n"
        "  chain out {{\n    type filter hook output priority 0; policy accept;\n"
        "    oifname \"{1}\" udp dport {2} counter name \"wireguard_bytes\"\n"
        "    oifname \"{1}\" meta l4proto tcp counter name \"tcp_bytes\"\n  }}\n}}\n",
        kCountTable, link, ServiceWorld::kWireGuardPort);
    const auto done = world_->machine().check({"nft", "-f", "-"}, script);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // The app under Xvfb, connected from its page, with the speed host off the machine's link.
  void connect_from_the_page() {
    ASSERT_NO_FATAL_FAILURE(move_speed_host_off_the_link());
    ASSERT_NO_FATAL_FAILURE(start_hosted_app());
    const Json connected = page_command("vpn_connect", {{"location", kLocation}}, 150s);
    ASSERT_TRUE(connected.contains("result") && connected["result"].is_array() &&
                connected["result"][0] == Json(200))
        << connected.dump() << "\n"
        << app_log() << logs();
    ASSERT_EQ(wait_for_state("connected", 30s).value("type", ""), "connected") << logs();
  }

  // speed_test_start from the page, with a listener keeping every "speed-test" event.
  void start_from_the_page() {
    const Json listening = eval(kListen);
    ASSERT_EQ(listening.value("result", Json()), Json(200)) << listening.dump();
    const Json started = page_command("speed_test_start", Json::object());
    ASSERT_EQ(started.value("result", Json()), Json::array({200, nullptr})) << started.dump();
  }

  LinkBytes link_bytes() const {
    LinkBytes bytes;
    const auto listed = world_->machine().check(
        {"nft", "-j", "list", "counters", "table", "inet", std::string(kCountTable)});
    EXPECT_TRUE(listed.has_value()) << listed.error();
    if (!listed) return bytes;
    const Json parsed = Json::parse(*listed, nullptr, false);
    for (const auto& item : parsed.value("nftables", Json::array())) {
      if (!item.contains("counter")) continue;
      const auto& counter = item["counter"];
      const auto value = counter.value("bytes", std::uint64_t{0});
      if (counter.value("name", "") == "wireguard_bytes") bytes.wireguard = value;
      if (counter.value("name", "") == "tcp_bytes") bytes.tcp = value;
    }
    return bytes;
  }
};

// speed_test_start from the page: the "speed-test" events reach the page's listener and end
// "done"; the download and upload figures are the rates the host measured for the same bytes
// times 1.06 x 10^6 / 2^20, within 3 %; the test's bytes cross the link as WireGuard UDP, and
// the host saw the tunnel's address, not the machine's.
TEST_F(DesktopSpeedTest, ThrottledRunFromThePageThroughTheTunnelShowsTheHostsRate) {
  ASSERT_NO_FATAL_FAILURE(connect_from_the_page());

  // The host's receive windows and the app's send buffers stay small, so that an upload's bytes
  // in flight stop growing early, even on a loaded machine: the chunks the app has handed to
  // its client then move at the host's rate. New sockets take these.
  const auto windows = world_->internet().check({"sysctl", "-w", std::string(kHostReceiveBuffers)});
  ASSERT_TRUE(windows.has_value()) << windows.error();
  const auto sending = world_->machine().check({"sysctl", "-w", std::string(kAppSendBuffers)});
  ASSERT_TRUE(sending.has_value()) << sending.error();
  auto& host = world_->service().speed_host();
  host.set_rate_limit(kConnectionRate);
  host.reset_counts();
  ASSERT_NO_FATAL_FAILURE(count_link_bytes());
  ASSERT_NO_FATAL_FAILURE(start_from_the_page());

  // About 35 s of the app's own timings; the bound leaves room for a loaded machine.
  const Json run = eval(kAwaitEnd, 180s);
  ASSERT_TRUE(run.contains("result") && run["result"].is_array() && !run["result"].empty())
      << run.dump() << "\n"
      << app_log();
  const Json& events = run["result"];
  const auto counts = host.counts();
  const LinkBytes link = link_bytes();

  EXPECT_EQ(events.front()["phase"], "latency");
  EXPECT_EQ(events.front()["progress"], 0);
  const Json& last = events.back();
  ASSERT_EQ(last["phase"], "done") << last.dump() << "\n" << app_log();
  EXPECT_EQ(last["progress"], 1);
  EXPECT_EQ(last["server"], Json({{"code", "LCL"}, {"name", "Local Service"}}));
  EXPECT_EQ(last["ipPlace"], "Testville, Testland");
  // The host saw the tunnel's address.
  ASSERT_TRUE(last["ip"].is_string()) << last.dump();
  EXPECT_THAT(last["ip"].get<std::string>(), ::testing::StartsWith("10.64."));

  const double down = shown_figure(host_rate(counts.sent));
  const double up = shown_figure(host_rate(counts.received));
  ASSERT_TRUE(last["downloadMbps"].is_number() && last["uploadMbps"].is_number()) << last.dump();
  EXPECT_NEAR(last["downloadMbps"].get<double>(), down, down * kTolerance)
      << "host sent " << counts.sent.bytes << " bytes";
  EXPECT_NEAR(last["uploadMbps"].get<double>(), up, up * kUploadTolerance)
      << "host received " << counts.received.bytes << " bytes";
  // The throttle held: no more than eight connections at the host's rate (a loaded machine may
  // move less; the figures above still match what the host measured).
  const double ceiling = shown_figure(8.0 * kConnectionRate) * (1 + kTolerance);
  EXPECT_LE(down, ceiling);
  EXPECT_LE(up, ceiling);

  const std::uint64_t moved = counts.sent.bytes + counts.received.bytes;
  EXPECT_GE(link.wireguard, moved) << "WireGuard " << link.wireguard << ", TCP " << link.tcp;
  EXPECT_LT(link.tcp, moved / 100) << "WireGuard " << link.wireguard << ", TCP " << link.tcp;

  // Disconnecting from the page disarms the tunnel's on-demand rules before the app ends.
  const Json disconnected = page_command("vpn_disconnect", Json::object(), 60s);
  EXPECT_TRUE(disconnected.contains("result") && disconnected["result"].is_array() &&
              disconnected["result"][0] == Json(200))
      << disconnected.dump();
  wait_until_down();
}

// Waits in the page until the latency phase has ended and gives every payload delivered.
constexpr std::string_view kAwaitLatency = R"(
  const past = () => window.__speedTest.some(p => p.phase !== 'latency');
  while (!past()) await new Promise(r => setTimeout(r, 50));
  return window.__speedTest;)";

// The middle one of `values` (the mean of the middle two of an even count): a machine that
// stalls a process now and then moves a mean, not this.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The round trips of the speed test's timed pings, in milliseconds, from its latency events:
// the event after each ping carries the mean of the pings so far (to 0.01 ms), so the i-th
// took i times its mean less (i - 1) times the mean before it. All pings must have answered.
std::vector<double> speed_test_round_trips(const Json& events) {
  std::vector<double> trips;
  double before = 0;  // the sum of the trips so far
  for (const auto& event : events) {
    if (event["phase"] != "latency" || event["progress"].get<double>() <= 0.021) continue;
    if (!event["latencyMs"].is_number()) return {};
    const double sum = event["latencyMs"].get<double>() * static_cast<double>(trips.size() + 1);
    trips.push_back(sum - before);
    before = sum;
  }
  return trips;
}

// The round trips `ping` printed ("... time=0.911 ms"), in milliseconds.
std::vector<double> icmp_round_trips(const std::string& output) {
  std::vector<double> trips;
  for (auto at = output.find("time="); at != std::string::npos; at = output.find("time=", at + 1)) {
    trips.push_back(std::strtod(output.c_str() + at + 5, nullptr));
  }
  return trips;
}

double mean_of(const std::vector<double>& values) {
  return values.empty() ? 0
                        : std::accumulate(values.begin(), values.end(), 0.0) /
                              static_cast<double>(values.size());
}

// The latency the speed test shows is the round trip to its host: over the tunnel, on an idle
// link, its ten timed pings take what `ping`'s ten take to the same address, within 2 ms at the
// fastest. A loaded test machine stalls single round trips of both by tens of ms and lifts an
// HTTP request's (two threads to wake) more than an echo's, so the middle ones are reported
// and the fastest compared.
TEST_F(DesktopSpeedTest, LatencyIsTheRoundTripThatPingMeasuresToTheSameHost) {
  ASSERT_NO_FATAL_FAILURE(connect_from_the_page());

  ASSERT_NO_FATAL_FAILURE(start_from_the_page());
  const Json run = eval(kAwaitLatency, 60s);
  // The transfers that follow would load the link under ping: the run ends here.
  const Json stopped = page_command("speed_test_stop", Json::object());
  EXPECT_EQ(stopped.value("result", Json()), Json::array({200, nullptr})) << stopped.dump();
  ASSERT_TRUE(run.contains("result") && run["result"].is_array() && !run["result"].empty())
      << run.dump() << "\n"
      << app_log();
  const Json& past = run["result"].back();
  ASSERT_NE(past["phase"], "failed") << past.dump() << "\n" << app_log();
  ASSERT_TRUE(past["latencyMs"].is_number()) << past.dump();
  const auto trips = speed_test_round_trips(run["result"]);
  ASSERT_EQ(trips.size(), 10u) << run.dump();

  const auto pinged = world_->machine().check(
      {"ping", "-n", "-c", "10", "-i", "0.2", std::string(ServiceWorld::kTargetAddress)});
  ASSERT_TRUE(pinged.has_value()) << pinged.error();
  const auto icmp = icmp_round_trips(*pinged);
  ASSERT_EQ(icmp.size(), 10u) << *pinged;
  std::cout << fmt::format(
      "speed test latency {:.2f} ms (middle {:.2f} ms), ping {:.3f} ms (middle {:.3f} ms)\n",
      past["latencyMs"].get<double>(), median(trips), mean_of(icmp), median(icmp));
  EXPECT_NEAR(std::ranges::min(trips), std::ranges::min(icmp), 2.0)
      << fmt::format("speed test {}\nping {}", fmt::join(trips, " "), fmt::join(icmp, " "));

  const Json disconnected = page_command("vpn_disconnect", Json::object(), 60s);
  EXPECT_TRUE(disconnected.contains("result") && disconnected["result"].is_array() &&
              disconnected["result"][0] == Json(200))
      << disconnected.dump();
  wait_until_down();
}

}  // namespace
}  // namespace qv::e2e
