#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/vpn_core/resolver_lookup.hpp"

namespace qv::vpn_core {

// Host name (exactly as asked) to the addresses of its last successful lookup, in the order
// of that answer. No list is empty.
using KeptAddresses = std::map<std::string, Addresses>;

// The text of the cache file: one compact JSON object, one key per host name whose value is
// the array of its addresses in their standard text forms.
std::string dns_cache_text(const KeptAddresses& kept);

// Reads that text back. Anything other than an object of host names to arrays of address
// strings (including a name given twice) gives nothing; an empty array is dropped.
std::optional<KeptAddresses> parse_dns_cache(std::string_view text);

// The remembered addresses and their file ("dns.json"). Safe to use from any thread:
// "kept addresses lock" guards the map and is held across the file's write and rename, so
// writes never interleave and the file agrees with the map after every successful write.
class DnsCache {
 public:
  // Reads `path`. A missing, unreadable or unparsable file gives an empty cache; the file is
  // not touched until the first change.
  explicit DnsCache(std::filesystem::path path);

  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the list remembered for `host`, empty when there is none.
  Addresses kept(const std::string& host) const;

  // Remembers `addresses` (ignored when empty) for `host`. When they differ from the list
  // already remembered (same addresses in the same order count as equal), the whole map is
  // written to the path with its extension replaced by "json.new", which is then renamed to
  // the path. A failed write or rename gives the system's error text; the map keeps the new
  // list all the same.
  Result<void, std::string> keep(const std::string& host, const Addresses& addresses);

 private:
  std::filesystem::path path_;
  mutable std::mutex kept_addresses_lock_;
  KeptAddresses kept_;
};

}  // namespace qv::vpn_core
