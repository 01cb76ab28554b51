/*
 * Turns the record of system changes into one line of JSON and back, and keeps it in a file.
 * Saving goes through to_text to an atomic replacement, and loading goes through record_from_text,
 * which checks the version and then each field. A record with nothing to restore is stored as the
 * absence of the file. Load treats an unreadable or malformed file like a missing one apart from a
 * warning, while save hands its errors to the caller.
 */
#include "state_record.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "file_text.hpp"
#include "qv/base/log.hpp"

namespace qv::netext::network {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kRecordLog = "qv_netext";
// A record with another number is refused, so raise it when a field changes meaning; a field that
// may simply be absent can be read with find instead, as block_local_networks_outside is.
constexpr int kVersion = 1;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

// The interface name, table and rule priorities do not count: a record holding just those is
// empty, and save then removes the file.
bool NetworkStateRecord::empty() const {
  return !resolver && !mark_table && sysctls.empty() && !keeps_block();
}

std::string to_text(const NetworkStateRecord& record) {
  Json object = {
      {"version", kVersion},
      {"interface", record.interface_name},
      {"table", record.table},
      {"rule_priorities", record.rule_priorities},
      {"mark_table", optional_text(record.mark_table)},
      {"sysctls", record.sysctls},
      {"fail_closed", record.fail_closed},
      {"block_armed", record.block_armed},
      {"block_local_networks_outside", record.block_local_outside},
  };
  if (record.resolver) {
    object["resolver"] = {{"path", record.resolver->path},
                          {"original", optional_text(record.resolver->original)},
                          {"ours", record.resolver->ours}};
  } else {
    object["resolver"] = nullptr;
  }
  return object.dump() + "\n";
}

Result<NetworkStateRecord, std::string> record_from_text(std::string_view text) {
  // With exceptions off, bad syntax comes back as a discarded value, which has to be tested before
  // any other use.
  const Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return qv::unexpected(std::string("not JSON"));
  if (!object.is_object()) return qv::unexpected(std::string("not an object"));
  // A missing key or a value of the wrong type throws inside this block, and the catch turns both
  // into the returned error, so no half-filled record gets out.
  try {
    if (object.at("version").get<int>() != kVersion) {
      return qv::unexpected(fmt::format("version {}", object.at("version").dump()));
    }
    NetworkStateRecord record;
    record.interface_name = object.at("interface").get<std::string>();
    record.table = object.at("table").get<std::uint32_t>();
    record.rule_priorities = object.at("rule_priorities").get<std::vector<std::uint32_t>>();
    record.mark_table = optional_text(object.at("mark_table"));
    record.sysctls = object.at("sysctls").get<std::map<std::string, std::string>>();
    record.fail_closed = object.at("fail_closed").get<bool>();
    record.block_armed = object.at("block_armed").get<bool>();
    // Absent in records of earlier versions.
    if (const auto local = object.find("block_local_networks_outside"); local != object.end()) {
      record.block_local_outside = local->get<bool>();
    }
    if (const Json& resolver = object.at("resolver"); !resolver.is_null()) {
      record.resolver = ResolverRecord{.path = resolver.at("path").get<std::string>(),
                                       .original = optional_text(resolver.at("original")),
                                       .ours = resolver.at("ours").get<std::string>()};
    }
    return record;
  } catch (const Json::exception& error) {
    return qv::unexpected(std::string(error.what()));
  }
}

std::optional<NetworkStateRecord> StateRecordFile::load() const {
  if (path_.empty()) return std::nullopt;
  auto text = read_text(path_);
  if (!text) {
    base::log::warn(kRecordLog, "the network state record is unreadable: {}", text.error());
    return std::nullopt;
  }
  // No file is the ordinary state after a clean stop, so it is not logged.
  if (!*text) return std::nullopt;
  auto record = record_from_text(**text);
  if (!record) {
    base::log::warn(kRecordLog, "the network state record {} is ignored: {}", path_.string(),
                    record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

Result<void, std::string> StateRecordFile::save(const NetworkStateRecord& record) const {
  if (path_.empty()) return {};
  if (record.empty()) {
    // A file that is already gone counts as removed, so saving an empty record twice succeeds.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return qv::unexpected(fmt::format("removing {}: {}", path_.string(), std::strerror(errno)));
    }
    return {};
  }
  return replace_atomically(path_, to_text(record), 0600);
}

}  // namespace qv::netext::network
