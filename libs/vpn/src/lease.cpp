/*
 * Keeps lease ids by protocol name in a map and mirrors them to a JSON file when a path is set.
 * The file is read once, in with_file; after that the map in memory is what counts, and each
 * remember or forget rewrites the whole file while holding the mutex. A failed read or write never
 * reaches the caller: the memory just starts empty or stays unsaved.
 */
#include "qv/vpn/lease.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qv/base/log.hpp"
#include "qv/json/codec.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kLeaseLog = "qv_vpn::lease";

using LeaseMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The map of a file's text, or nothing when the text is not such an object.
std::optional<LeaseMap> read_map(std::string_view text) {
  auto value = json::parse(text);
  if (!value || value->kind() != json::Value::Kind::Object) return std::nullopt;
  LeaseMap map;
  for (const auto& [protocol, leases] : value->as_object()) {
    auto ids = json::read<std::vector<std::string>>(leases);
    // A value that is no list of strings, or a protocol that comes twice, rejects the whole text,
    // so a half-read map is never used.
    if (!ids || !map.emplace(protocol, std::move(*ids)).second) return std::nullopt;
  }
  return map;
}

std::optional<LeaseMap> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return read_map(text);
}

}  // namespace

std::shared_ptr<LeaseMemory> LeaseMemory::with_file(std::filesystem::path path) {
  std::shared_ptr<LeaseMemory> memory(new LeaseMemory(std::move(path)));
  // Needs no lock, as no one else has the pointer yet.
  if (auto map = read_file(*memory->file_)) memory->leases_ = std::move(*map);
  return memory;
}

std::vector<std::string> LeaseMemory::held(api::Protocol protocol) const {
  std::lock_guard lock(mutex_);
  const auto found = leases_.find(api::protocol_name(protocol));
  if (found == leases_.end()) return {};
  return found->second;
}

void LeaseMemory::remember(api::Protocol protocol, std::string lease_id) {
  std::lock_guard lock(mutex_);
  // Replaces the protocol's list instead of adding to it: with "a" and "b" held, remembering "c"
  // leaves only "c".
  leases_.insert_or_assign(std::string(api::protocol_name(protocol)),
                           std::vector<std::string>{std::move(lease_id)});
  save();
}

void LeaseMemory::forget(std::string_view lease_id) {
  std::lock_guard lock(mutex_);
  for (auto entry = leases_.begin(); entry != leases_.end();) {
    std::erase(entry->second, lease_id);
    // An emptied list takes its protocol out of the map. The erase returns the next entry, which
    // keeps the loop's iterator valid.
    entry = entry->second.empty() ? leases_.erase(entry) : std::next(entry);
  }
  save();
}

// Takes no lock itself: the caller must already hold mutex_.
void LeaseMemory::save() const {
  if (!file_) return;
  json::Json object = json::Json::object();
  for (const auto& [protocol, leases] : leases_) object[protocol] = leases;
  std::ofstream out(*file_, std::ios::binary | std::ios::trunc);
  if (out) out << json::compact(object);
  // Pushes the buffered bytes out now, so that a failed write shows in the check below; the
  // stream's destructor would hide it.
  if (out) out.flush();
  if (!out) {
    const std::error_code error(errno, std::generic_category());
    base::log::warn(kLeaseLog, "cannot save the lease memory: {}", error.message());
  }
}

}  // namespace qv::vpn
