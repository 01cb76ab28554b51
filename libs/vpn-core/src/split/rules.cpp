/*
 * Turns the user's split tunnel choice into rules. Texts that do not parse are skipped, and
 * repeats are dropped after parsing, so texts that give one value count once. A disabled choice
 * gives default-built rules.
 */
#include <algorithm>

#include "qv/vpn_core/split.hpp"

namespace qv::vpn_core::split {
namespace {

template <class T>
void add_once(std::vector<T>& list, T item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::vector<std::string> hosts(const std::string& domain) {
  if (domain.starts_with("www.")) return {domain};
  return {domain, "www." + domain};
}

Rules rules(const ipc::SplitTunnel& choice) {
  Rules rules;
  if (!choice.enabled) return rules;
  for (const auto& text : choice.ip_ranges) {
    if (auto range = range_of(text)) add_once(rules.ranges, *range);
  }
  for (const auto& text : choice.domains) {
    if (auto domain = domain_of(text)) add_once(rules.domains, std::move(*domain));
  }
  rules.apps_bypass = choice.mode == ipc::SplitMode::Exclude && !choice.apps.empty();
  return rules;
}

}  // namespace qv::vpn_core::split
