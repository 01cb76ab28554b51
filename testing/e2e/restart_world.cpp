/*
 * Ends the extension by a signal and turns the machine's network state and reachability into
 * values a test can compare. The snapshot is a map from each command line to its printed text, so
 * two of them taken around a run can be checked with plain equality. The ping and the name lookup
 * are judged by exit status alone.
 */
#include "restart_world.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qv::e2e {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text without the link-local addresses that a new link gains on its own meanwhile.
std::string without_link_local(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // Matches the start of the line only: a route line that begins "fe80::/64" stays and still
    // counts as a difference.
    if (!line.starts_with("local fe80::")) kept += line + "\n";
  }
  return kept;
}

}  // namespace

int RestartWorld::end_extension(int signal, std::chrono::seconds bound) {
  ::kill(extension_->pid(), signal);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (extension_->running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(kPollInterval);
  }
  // The process has already ended here, so stop() serves to fetch its status.
  return extension_->stop();
}

std::map<std::string, std::string> RestartWorld::machine_state() const {
  std::map<std::string, std::string> state;
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "-4", "rule", "show"},
      {"ip", "-6", "rule", "show"},
      {"ip", "-4", "route", "show", "table", "all"},
      {"ip", "-6", "route", "show", "table", "all"},
      {"nft", "list", "ruleset"},
      {"sysctl", "net.ipv4.conf.all.src_valid_mark", "net.ipv4.conf.all.rp_filter"},
  };
  for (const auto& command : commands) {
    auto key = fmt::format("{}", fmt::join(command, " "));
    state[key] = without_link_local(in_machine(command).text);
  }
  state["resolv.conf"] = file_text(world_->resolv_conf());
  return state;
}

// Not the opposite of probes_pass(): when the ping fails but the name still resolves, both return
// false, so a half-blocked machine satisfies neither.
bool RestartWorld::probes_fail() const {
  const auto ping = in_machine(
      {"ping", "-n", "-c", "1", "-W", "1", std::string(world::ServiceWorld::kTargetAddress)});
  const auto dns = in_machine({"getent", "hosts", std::string(world::ServiceWorld::kTargetName)});
  return ping.status != 0 && dns.status != 0;
}

bool RestartWorld::probes_pass() const {
  const auto ping = ping_target();
  const auto dns = in_machine({"getent", "hosts", std::string(world::ServiceWorld::kTargetName)});
  return ping.status == 0 && dns.status == 0;
}

}  // namespace qv::e2e
