/*
 * Remembers the addresses each host last resolved to, in memory and in a JSON file that maps host
 * names to lists of address texts. The constructor loads the file, and one that is missing or
 * malformed just leaves the cache empty. After that the map is what counts: keep changes it and
 * rewrites the whole file, and kept reads only the map. One lock guards both.
 */
#include "qv/vpn_core/dns_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "qv/json/codec.hpp"
#include "qv/json/value.hpp"
#include "store/files.hpp"

namespace qv::vpn_core {
namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// All or nothing: one item that is not an address text fails the list, and with it the whole cache
// text. An empty array is valid and gives an empty list.
std::optional<Addresses> parse_addresses(const json::Value& list) {
  if (list.kind() != json::Value::Kind::Array) return std::nullopt;
  Addresses addresses;
  addresses.reserve(list.as_array().size());
  for (const auto& item : list.as_array()) {
    if (item.kind() != json::Value::Kind::String) return std::nullopt;
    auto address = address_literal(item.as_string());
    if (!address) return std::nullopt;
    addresses.push_back(*address);
  }
  return addresses;
}

}  // namespace

std::string dns_cache_text(const KeptAddresses& kept) {
  json::Json out = json::Json::object();
  for (const auto& [host, addresses] : kept) {
    json::Json list = json::Json::array();
    for (const auto& address : addresses) list.push_back(address.to_string());
    out[host] = std::move(list);
  }
  return json::compact(out);
}

std::optional<KeptAddresses> parse_dns_cache(std::string_view text) {
  auto value = json::parse(text);
  if (!value || value->kind() != json::Value::Kind::Object) return std::nullopt;
  KeptAddresses kept;
  for (const auto& [host, list] : value->as_object()) {
    auto addresses = parse_addresses(list);
    if (!addresses) return std::nullopt;
    if (!kept.try_emplace(host, std::move(*addresses)).second) return std::nullopt;
  }
  // Done after the loop, so a host with an empty list still counts as a duplicate above. A text
  // with an empty list for one host and one address for another keeps only the second.
  std::erase_if(kept, [](const auto& entry) { return entry.second.empty(); });
  return kept;
}

DnsCache::DnsCache(std::filesystem::path path) : path_(std::move(path)) {
  if (auto text = read_whole_file(path_)) {
    if (auto kept = parse_dns_cache(*text)) kept_ = std::move(*kept);
  }
}

Addresses DnsCache::kept(const std::string& host) const {
  std::lock_guard lock(kept_addresses_lock_);
  auto found = kept_.find(host);
  // An empty result means that nothing is kept for the host; the copy is made under the lock.
  return found == kept_.end() ? Addresses{} : found->second;
}

Result<void, std::string> DnsCache::keep(const std::string& host, const Addresses& addresses) {
  // An empty answer never replaces addresses that worked before.
  if (addresses.empty()) return {};
  std::lock_guard lock(kept_addresses_lock_);
  auto found = kept_.find(host);
  // Unchanged addresses cost no file write.
  if (found != kept_.end() && found->second == addresses) return {};
  kept_.insert_or_assign(host, addresses);
  // The map is already changed, so when the write fails the caller gets the error but the new
  // addresses still serve this run. Writing under the lock keeps the file in step with the latest
  // change.
  return store_files::replace_text(path_, dns_cache_text(kept_));
}

}  // namespace qv::vpn_core
