/*
 * Cuts a world's service traffic, records what the machine sends meanwhile, and times how soon the
 * connection is back. The probes pair a ping inside the machine with a capture of its link, and
 * stopping them turns both into counts and packets. The recovery check takes the moment the fault
 * ended, waits for the connected state within what is left of the bound, and writes a figure only
 * when that state was reached.
 */
#include "fault_world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

namespace qv::e2e {
namespace {

using world::ServiceWorld;

constexpr std::string_view kFaultTable = "qv_faults";

std::filesystem::path figures_file() {
  // A variable that is set but empty counts as unset, so the figures then go to the build folder.
  const char* folder = std::getenv("QV_FIGURES_DIR");
  const std::filesystem::path base = folder != nullptr && *folder != '\0'
                                         ? std::filesystem::path(folder)
                                         : std::filesystem::path(QV_BUILD_DIR) / "figures";
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  return base / "faults.jsonl";
}

void write_figure(std::string_view fault, double seconds) {
  // Opened for appending, so the lines of several tests gather in one file.
  std::ofstream out(figures_file(), std::ios::app);
  // Both counts can be fixed at 1, because expect_recovery gets here only after its assertion has
  // passed; a fault without recovery leaves no line.
  out << Json{{"suite", "faults"},
              {"fault", fault},
              {"injected", 1},
              {"survived", 1},
              {"recovery_s", seconds}}
             .dump()
      << "\n";
}

}  // namespace

Probes::Probes(const world::ServiceWorld& world) {
  auto capture = world.capture({"icmp", "and", "host", std::string(ServiceWorld::kTargetAddress)});
  EXPECT_TRUE(capture.has_value()) << capture.error();
  if (!capture) return;
  capture_.emplace(std::move(*capture));
  // With -O ping also prints a line for a request still unanswered, and stop() needs those lines
  // to count lost probes.
  auto ping = world.machine().spawn(
      {"ping", "-n", "-O", "-i", "0.2", "-W", "1", std::string(ServiceWorld::kTargetAddress)});
  EXPECT_TRUE(ping.has_value()) << ping.error();
  if (ping) ping_ = *ping;
}

// A second call finds neither ping nor capture and returns zeros and empty lists.
Probes::Seen Probes::stop() {
  Seen seen;
  if (ping_ != nullptr) {
    ping_->stop();
    seen.ping_log = ping_->log();
    // A line per reply; the highest sequence number answered or reported lost bounds the sent.
    static const std::regex line(R"((bytes from|no answer yet).*icmp_seq=(\d+))");
    // Replies to 1 and 2 and "no answer yet" for 3 give replies = 2 and sent = 3.
    for (std::sregex_iterator it(seen.ping_log.begin(), seen.ping_log.end(), line), end; it != end;
         ++it) {
      if ((*it)[1] == "bytes from") ++seen.replies;
      seen.sent = std::max(seen.sent, std::stoi((*it)[2]));
    }
    ping_ = nullptr;
  }
  // The capture ends after the ping, so that it covers the last request too.
  if (capture_) seen.outside = packets(capture_->stop());
  capture_.reset();
  return seen;
}

std::vector<Packet> echo_requests(const std::vector<Packet>& packets) {
  std::vector<Packet> requests;
  std::ranges::copy_if(packets, std::back_inserter(requests), [](const Packet& packet) {
    // This is tcpdump's wording for IPv4; it words ICMPv6 differently, so such packets are not
    // picked.
    return packet.what.starts_with("ICMP echo request");
  });
  return requests;
}

world::Output FaultWorld::in_internet(const std::vector<std::string>& argv) const {
  auto output = world_->internet().run(argv);
  EXPECT_TRUE(output.has_value()) << output.error();
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
  // the caller goes on with a -1 result.
  return output.value_or(world::Output{-1, {}});
}

// The fatal failure ends only this function; a caller that must stop as well has to check for it.
void FaultWorld::machine_must(const std::vector<std::string>& argv) const {
  auto done = world_->machine().check(argv);
  ASSERT_TRUE(done.has_value()) << done.error();
}

void FaultWorld::drop_service_tcp() const {
  // Naming the table first lets the delete succeed when there is none yet, and nft applies the
  // whole text as one transaction, so calling this twice leaves one set of rules. Doubled braces
  // are fmt's escape for single ones.
  const auto rules = fmt::format(
      "table inet {0}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "  chain input {{ type filter hook input priority -10; tcp dport {1} drop; }}\n"
      "  chain output {{ type filter hook output priority -10; tcp sport {1} drop; }}\n"
      "}}\n",
      kFaultTable, ServiceWorld::kServicePort);
  auto done = world_->internet().check({"nft", "-f", "-"}, rules);
  ASSERT_TRUE(done.has_value()) << done.error();
}

void FaultWorld::allow_service_tcp() const {
  // nft refuses to delete a missing table, so this fails the test unless drop_service_tcp came
  // before.
  auto done =
      world_->internet().check({"nft", "delete", "table", "inet", std::string(kFaultTable)});
  ASSERT_TRUE(done.has_value()) << done.error();
}

void FaultWorld::expect_recovery(std::string_view fault, Clock::time_point fault_removed,
                                 std::chrono::seconds bound) {
  // The bound counts from the fault's end and not from this call: with 30 s and a fault removed
  // 12.7 s ago, 12 whole seconds are taken off and 18 remain. At least one second is left for the
  // wait.
  const auto left =
      bound - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - fault_removed);
  const Json state = wait_for_state("connected", std::max(left, std::chrono::seconds(1)));
  ASSERT_EQ(state.value("type", ""), "connected") << fault << ": " << state.dump() << "\n"
                                                  << extension_log();
  const double seconds = std::chrono::duration<double>(Clock::now() - fault_removed).count();
  std::cout << fmt::format("[ figure   ] {}: connected {:.2f} s after the fault ended\n", fault,
                           seconds);
  write_figure(fault, seconds);
}

}  // namespace qv::e2e
