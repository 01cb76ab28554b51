#include <fmt/format.h>

#include "qv/world/service_world.hpp"

// What leak and fault tests add to a service world: IPv6, a LAN neighbour and a packet filter
// on the internet side.
namespace qv::world {
namespace {

constexpr std::string_view kFilterTable = "inet qvw_faults";

Result<void> check_all(
    const std::vector<std::pair<const Namespace*, std::vector<std::string>>>& steps) {
  for (const auto& [ns, step] : steps) {
    if (auto done = ns->check(step); !done) return qv::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

Result<void> ServiceWorld::add_ipv6_and_lan_neighbour() const {
  const auto internet_end = fmt::format("to-{}", machine_->role());
  const auto machine_end = machine_interface();
  // "nodad": the addresses work at once instead of after duplicate address detection.
  return check_all({
      {internet_,
       {"ip", "-6", "address", "add", fmt::format("{}/64", kInternetAddress6), "dev", internet_end,
        "nodad"}},
      {machine_,
       {"ip", "-6", "address", "add", fmt::format("{}/64", kMachineAddress6), "dev", machine_end,
        "nodad"}},
      {internet_,
       {"ip", "-6", "address", "add", fmt::format("{}/128", kTargetAddress6), "dev", "lo"}},
      {machine_, {"ip", "-6", "route", "add", "default", "via", std::string(kInternetAddress6)}},
      {internet_,
       {"ip", "address", "add", fmt::format("{}/24", kLanNeighbourAddress), "dev", internet_end}},
  });
}

Result<void> ServiceWorld::set_internet_filter(std::string_view input_rules) const {
  // Declaring the table first makes the deletion succeed whether or not it existed.
  std::string script = fmt::format("table {0}\ndelete table {0}\n", kFilterTable);
  if (!input_rules.empty()) {
    script += fmt::format(
        "table {} {{\n  chain input {{\n    type filter hook input priority 0; policy accept;\n"
        "    {}\n  }}\n}}\n",
        kFilterTable, input_rules);
  }
  if (auto done = internet_->check({"nft", "-f", "-"}, script); !done) {
    return qv::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace qv::world
