/*
 * Judges a split-tunnel choice and reduces range and domain texts to a normal form. refusal is the
 * full check: it bounds the lists through size_refusal, then reads each range with range_of and
 * each domain with domain_of, and reports the first problem it meets. From the refusal functions
 * an empty optional means accepted; from range_of and domain_of it means the text was refused.
 */
#include "qv/split_rules/split_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "qv/base/text.hpp"
#include "qv/tunnel/address.hpp"

namespace qv::split_rules {
namespace {

constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Removes the prefix once at most, so "*.*.example.com" keeps its second "*." and valid_label then
// refuses the "*".
void remove_prefix(std::string& text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
}

// Expects lower-cased text, as domain_of passes it. Capitals and non-ASCII bytes are refused, so
// an international name passes only in its "xn--" form.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool all_digits(std::string_view label) {
  return std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_domain(std::string_view domain) {
  if (domain.size() > kMaxDomainLength) return false;
  std::size_t labels = 0;
  std::string_view last;
  const bool labels_valid = base::for_each_piece(domain, '.', [&](std::string_view label) {
    ++labels;
    last = label;
    return valid_label(label);
  });
  if (!labels_valid || labels < 2) return false;
  if (tunnel::parse_ip_address(domain)) return false;
  return !all_digits(last);
}

// A refused text as the refusal quotes it: short enough for an answer and a log line.
std::string shown_part(std::string_view text) {
  return base::cut_text(text, kMaxQuotedText);
}

// The limit itself is allowed: 1024 ranges pass, 1025 do not.
std::optional<std::string> too_many(std::string_view what, std::size_t count, std::size_t most) {
  if (count <= most) return std::nullopt;
  return fmt::format("too many {} ({}; at most {})", what, count, most);
}

std::optional<std::string> too_long(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::nullopt;
  return fmt::format("an app or location name is too long ({} bytes; at most {})", name.size(),
                     kMaxNameBytes);
}

// The names the choice carries, each within kMaxNameBytes.
std::optional<std::string> name_refusal(const ipc::SplitTunnel& choice) {
  // The views point into the choice's own strings. size_refusal calls this last, once the counts
  // are bounded, so the list stays small.
  std::vector<std::string_view> names(choice.apps.begin(), choice.apps.end());
  for (const auto& group : choice.groups) {
    names.push_back(group.location);
    names.insert(names.end(), group.apps.begin(), group.apps.end());
  }
  for (const auto& signature : choice.app_signatures) {
    names.push_back(signature.path);
    names.push_back(signature.id);
    if (signature.designated_requirement) names.push_back(*signature.designated_requirement);
  }
  for (const auto name : names) {
    if (auto refused = too_long(name)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ranges_refusal(std::size_t count) {
  return too_many("IP ranges", count, kMaxRanges);
}

// Lists longer than any user keeps by hand; each entry costs a route, a rule or lookups.
std::optional<std::string> size_refusal(const ipc::SplitTunnel& choice) {
  if (auto refused = ranges_refusal(choice.ip_ranges.size())) return refused;
  if (auto refused = too_many("domains", choice.domains.size(), kMaxDomains)) return refused;
  if (auto refused = too_many("apps", choice.apps.size(), kMaxApps)) return refused;
  if (auto refused = too_many("app signatures", choice.app_signatures.size(), kMaxApps)) {
    return refused;
  }
  // Summed over all groups: two groups of 200 apps make 400 and are refused, though each alone
  // would pass.
  std::size_t grouped_apps = 0;
  for (const auto& group : choice.groups) grouped_apps += group.apps.size();
  if (auto refused = too_many("location groups", choice.groups.size(), kMaxApps)) return refused;
  if (auto refused = too_many("apps in location groups", grouped_apps, kMaxApps)) return refused;
  return name_refusal(choice);
}

std::optional<tunnel::IpPrefix> range_of(std::string_view text) {
  auto prefix = tunnel::IpPrefix::from_str(base::trim_white_space(text));
  // A prefix of length 0 would cover every address of its family.
  if (!prefix || prefix->length() == 0) return std::nullopt;
  return prefix->network();
}

// Lower-cases first, so that the scheme is found in any case. "*.Example.com./a?b" is cut to
// "*.example.com.", then loses "*." and the outer dots and gives "example.com".
std::optional<std::string> domain_of(std::string_view text) {
  std::string domain(base::trim_white_space(text));
  std::ranges::transform(domain, domain.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  remove_prefix(domain, "http://");
  remove_prefix(domain, "https://");
  // Without a path, query or fragment the search gives npos, and the minimum keeps the whole text.
  domain.resize(std::min(domain.size(), domain.find_first_of("/?#")));
  remove_prefix(domain, "*.");
  const auto first = domain.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  domain = domain.substr(first, domain.find_last_not_of('.') + 1 - first);
  if (!valid_domain(domain)) return std::nullopt;
  return domain;
}

bool covers(const tunnel::IpPrefix& network, const asio::ip::address& address) {
  if (network.address().is_v4() != address.is_v4()) return false;
  const auto of_address = tunnel::IpPrefix::make(address, network.length());
  return of_address && of_address->network() == network.network();
}

std::optional<std::string> refusal(const ipc::SplitTunnel& choice) {
  // Refused even when the choice is not enabled, unlike the app list in include mode below.
  if (choice.mode == ipc::SplitMode::MultiLocation) {
    return "several locations at once are not available on Linux";
  }
  // Comes before the loops, so that no more than the allowed number of entries is ever parsed.
  if (auto too_many = size_refusal(choice)) return too_many;
  for (const auto& text : choice.ip_ranges) {
    if (!range_of(text)) return fmt::format("not an IP range: {}", shown_part(text));
  }
  for (const auto& text : choice.domains) {
    if (!domain_of(text)) return fmt::format("not a domain: {}", shown_part(text));
  }
  if (choice.enabled && choice.mode == ipc::SplitMode::Include && !choice.apps.empty()) {
    return "on Linux, the apps chosen bypass the VPN (exclude mode only)";
  }
  return std::nullopt;
}

}  // namespace qv::split_rules
