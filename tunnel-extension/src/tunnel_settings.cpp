/*
 * Turns the core's JSON settings text into a TunnelSettings record, and that record into the
 * network settings given to the system. decodeTunnelSettings is the strict half: bad JSON or a bad
 * field ends it with an error text. networkSettings is the lenient half: it has no error result,
 * and leaves out ranges that do not parse, routes of a family without an address, and an MTU that
 * does not fit. Cidr sits between them, reading the address texts and rendering IPv4 masks.
 */
#include "qv/tunnel_extension/tunnel_settings.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "qv/json/codec.hpp"

namespace qv::tunnel_extension {

// Succeeds only with a remote_address; the other fields may be absent. The address and route texts
// are not looked at here, so a malformed one passes and is dropped later by parse_all.
Result<TunnelSettings, std::string> decodeTunnelSettings(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error().text());
  auto reader = json::RecordReader::open(*value, "struct TunnelSettings");
  if (!reader) return unexpected(reader.error().text());

  TunnelSettings settings;
  // These fields are read into optionals first, so that an absent one can be told apart and given
  // its default below.
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> addresses, included, excluded, dns;
  std::optional<bool> kill_switch;
  reader->optional("mode", mode)
      .required("remote_address", settings.remoteAddress)
      .optional("addresses", addresses)
      .optional("included_routes", included)
      .optional("excluded_routes", excluded)
      .optional("dns_servers", dns)
      .optional("mtu", settings.mtu)
      .optional("kill_switch", kill_switch);
  // Field errors, such as a missing remote_address, come out here, so nothing read above may be
  // used before this check.
  auto finished = reader->finish();
  if (!finished) return unexpected(finished.error().text());

  // Without a "mode" field the value of a fresh TunnelSettings stays.
  if (mode) settings.mode = std::move(*mode);
  settings.killSwitch = kill_switch.value_or(false);
  settings.addresses = std::move(addresses).value_or(std::vector<std::string>{});
  settings.includedRoutes = std::move(included).value_or(std::vector<std::string>{});
  settings.excludedRoutes = std::move(excluded).value_or(std::vector<std::string>{});
  settings.dnsServers = std::move(dns).value_or(std::vector<std::string>{});
  return settings;
}

namespace {

// Splits at the first "/" that leaves a non-empty segment before it, dropping empty segments:
// "/24" is one segment "24", "a//24" is "a" and "/24", "a/" is "a".
std::vector<std::string_view> split_once(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '/') continue;
    if (at > start) segments.push_back(text.substr(start, at - start));
    start = at + 1;
    if (!segments.empty()) break;
  }
  if (start < text.size()) segments.push_back(text.substr(start));
  return segments;
}

// A signed decimal integer with an optional "+" or "-", nothing else.
std::optional<long long> signed_decimal(std::string_view text) {
  // The sign is taken off by hand because from_chars does not accept a leading "+".
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Both checks are needed: the error catches overflow and text without digits, the end position
  // catches trailing text as in "24x".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

netext::IPv4Route ipv4_route(const Cidr& cidr) {
  if (cidr.prefix == 0) return {.destination = "0.0.0.0", .subnet_mask = "0.0.0.0"};
  return {.destination = cidr.address, .subnet_mask = cidr.subnetMask()};
}

netext::IPv6Route ipv6_route(const Cidr& cidr) {
  if (cidr.prefix == 0) return {.destination = "::", .prefix_length = 0};
  return {.destination = cidr.address, .prefix_length = cidr.prefix};
}

// Keeps the order but skips texts that do not parse, so the result can be shorter than the input.
std::vector<Cidr> parse_all(const std::vector<std::string>& texts) {
  std::vector<Cidr> parsed;
  for (const auto& text : texts) {
    if (auto cidr = Cidr::from(text)) parsed.push_back(std::move(*cidr));
  }
  return parsed;
}

}  // namespace

// A colon alone decides the family, and the address is kept as text without being parsed. An
// address that is not valid is noticed in contains(), which then answers false.
std::optional<Cidr> Cidr::from(std::string_view text) {
  const auto segments = split_once(text);
  if (segments.empty()) return std::nullopt;
  Cidr cidr{.address = std::string(segments[0]),
            .prefix = 0,
            .isV6 = segments[0].find(':') != std::string_view::npos};
  const int largest = cidr.isV6 ? 128 : 32;
  cidr.prefix = largest;
  if (segments.size() > 1) {
    const auto prefix = signed_decimal(segments[1]);
    if (!prefix || *prefix < 0 || *prefix > largest) return std::nullopt;
    cidr.prefix = static_cast<int>(*prefix);
  }
  return cidr;
}

bool Cidr::contains(std::string_view text) const {
  const int family = isV6 ? AF_INET6 : AF_INET;
  std::array<unsigned char, 16> range{};
  std::array<unsigned char, 16> candidate{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string range_text(address);
  const std::string candidate_text(text);
  if (::inet_pton(family, range_text.c_str(), range.data()) != 1 ||
      ::inet_pton(family, candidate_text.c_str(), candidate.data()) != 1) {
    return false;
  }
  const std::size_t size = isV6 ? 16 : 4;
  int bits = prefix;
  for (std::size_t i = 0; i < size; ++i, bits -= 8) {
    // Reached when the prefix ends on a byte boundary, and at once for prefix 0, which holds every
    // address of the family.
    if (bits <= 0) return true;
    if (bits >= 8) {
      if (range[i] != candidate[i]) return false;
      continue;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    return (range[i] & mask) == (candidate[i] & mask);
  }
  return true;
}

std::string Cidr::subnetMask() const {
  const int bits = prefix < 0 ? 0 : (prefix > 32 ? 32 : prefix);
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 20 shifts by
  // 12 and gives 0xfffff000, that is 255.255.240.0.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                     mask & 0xff);
}

netext::NetworkSettings networkSettings(const TunnelSettings& settings) {
  netext::NetworkSettings out;
  out.tunnel_remote_address = settings.remoteAddress;
  const auto addresses = parse_all(settings.addresses);
  const auto included = parse_all(settings.includedRoutes);
  const auto excluded = parse_all(settings.excludedRoutes);

  netext::IPv4Settings ipv4;
  netext::IPv6Settings ipv6;
  for (const auto& cidr : addresses) {
    if (cidr.isV6) {
      // Addresses and prefix lengths are parallel lists, matched by index, so both must grow
      // together; the same holds for the IPv4 masks.
      ipv6.addresses.push_back(cidr.address);
      ipv6.prefix_lengths.push_back(cidr.prefix);
    } else {
      ipv4.addresses.push_back(cidr.address);
      ipv4.subnet_masks.push_back(cidr.subnetMask());
    }
  }
  for (const auto& cidr : included) {
    if (cidr.isV6) {
      ipv6.included_routes.push_back(ipv6_route(cidr));
    } else {
      ipv4.included_routes.push_back(ipv4_route(cidr));
    }
  }
  for (const auto& cidr : excluded) {
    if (cidr.isV6) {
      ipv6.excluded_routes.push_back(ipv6_route(cidr));
    } else {
      ipv4.excluded_routes.push_back(ipv4_route(cidr));
    }
  }
  // A family is handed over only if it has an address of its own. Routes of a family without one
  // are dropped with it.
  if (!ipv4.addresses.empty()) out.ipv4 = std::move(ipv4);
  if (!ipv6.addresses.empty()) out.ipv6 = std::move(ipv6);

  if (!settings.dnsServers.empty()) {
    out.dns = netext::DnsSettings{.servers = settings.dnsServers, .match_domains = {""}};
  }
  // The range is checked before the cast to int; a value outside it leaves the MTU unset.
  if (settings.mtu && *settings.mtu >= std::numeric_limits<int>::min() &&
      *settings.mtu <= std::numeric_limits<int>::max()) {
    out.mtu = static_cast<int>(*settings.mtu);
  }
  out.kill_switch = settings.killSwitch;
  return out;
}

}  // namespace qv::tunnel_extension
