/*
 * Runs dnsmasq with a command line built from checked options. dnsmasq_arguments validates the
 * addresses and names and turns each host into one record option; DnsServer::start spawns the
 * result and polls its log until the line that marks readiness appears. A bad option is thus
 * reported before a process exists, and a child that fails at start is reported with its own log
 * text.
 */
#include "dns_server.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace qv::local_service {
namespace {

constexpr auto kDnsStartBudget = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// What dnsmasq logs once its sockets are bound.
constexpr std::string_view kStartedLine = "started, version";

bool is_address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Dot-separated labels of letters, digits and inner hyphens.
bool is_host_name(const std::string& name) {
  // 253 characters is the longest name DNS allows in text form, and 63, checked below, the longest
  // label.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label_start = 0;
  // The bound includes the size so that a trailing dot is seen as an empty last label: for "a."
  // the second round starts at 2, finds nothing and refuses the name.
  while (label_start <= name.size()) {
    auto label_end = name.find('.', label_start);
    if (label_end == std::string::npos) label_end = name.size();
    const std::string_view label(name.data() + label_start, label_end - label_start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::ranges::all_of(label, [](unsigned char c) { return std::isalnum(c) || c == '-'; })) {
      return false;
    }
    label_start = label_end + 1;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>, std::string> dnsmasq_arguments(const std::string& address,
                                                                const std::vector<DnsHost>& hosts) {
  if (!is_address(address)) return unexpected("not an IP address: \"" + address + "\"");
  std::vector<std::string> arguments = {
      "dnsmasq",          "--keep-in-foreground", "--conf-file=/dev/null",
      "--no-resolv",      "--no-hosts",           "--pid-file=",
      "--log-facility=-", "--bind-dynamic",       "--listen-address=" + address,
  };
  for (const auto& host : hosts) {
    // A comma would start a further field of --host-record, so the name is checked before it is
    // joined to the address.
    if (!is_host_name(host.name)) return unexpected("not a host name: \"" + host.name + "\"");
    if (!is_address(host.address)) {
      return unexpected("not an IP address: \"" + host.address + "\"");
    }
    arguments.push_back("--host-record=" + host.name + "," + host.address);
  }
  return arguments;
}

Result<std::unique_ptr<DnsServer>, std::string> DnsServer::start(const DnsServerOptions& options,
                                                                 std::filesystem::path log_path) {
  auto arguments = dnsmasq_arguments(options.address, options.hosts);
  if (!arguments) return unexpected(std::move(arguments.error()));
  auto process = ChildProcess::spawn(*arguments, std::move(log_path));
  if (!process) return unexpected(std::move(process.error()));
  const auto deadline = std::chrono::steady_clock::now() + kDnsStartBudget;
  while ((*process)->log().find(kStartedLine) == std::string::npos) {
    // Checked on each round so that a child that has died, for example because the port is taken,
    // is reported at once and not after the ten-second budget.
    if (!(*process)->running()) return unexpected("dnsmasq ended at start: " + (*process)->log());
    if (std::chrono::steady_clock::now() > deadline) {
      // Returning here destroys `process`, which stops the child that was too slow.
      return unexpected("dnsmasq did not start: " + (*process)->log());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(*process)));
}

}  // namespace qv::local_service
