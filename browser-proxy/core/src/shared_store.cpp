/*
 * Keeps the state that several programs share as small JSON files in one folder, one file per kind
 * of record. Typed reads and writes pass through two templates, which join the record codecs to
 * the state file helpers. A reader gets an empty or default value when a file is missing or does
 * not decode; most writers report failure. Settings changes also take a lock file, because they
 * read, change and write back.
 */
#include "qv/browser_core/shared_store.hpp"

#include <fmt/format.h>

#include "qv/browser_core/detail/state_files.hpp"

namespace qv::browser_core {
namespace {

constexpr const char* kSettings = "settings.json";
constexpr const char* kRuntime = "runtime.json";
constexpr const char* kServers = "servers.json";
constexpr const char* kAccount = "account.json";
constexpr const char* kExtension = "extension.json";
// A file of its own, since settings.json is replaced on each write and a lock on it would stay
// with the replaced file.
constexpr const char* kLock = ".settings.lock";

// Records write a number that is not finite as null, which no reader takes back.
bool holds_null(const json::Json& json) {
  if (json.is_null()) return true;
  if (json.is_structured()) {
    // Nested values count too, so {"a":[1,null]} is refused. Records must therefore leave absent
    // optionals out instead of writing them as null.
    for (const auto& item : json) {
      if (holds_null(item)) return true;
    }
  }
  return false;
}

}  // namespace

// Keeps only the clock's address, so the clock must outlive the store.
SharedStore::SharedStore(std::filesystem::path directory, const base::WallClock& clock)
    : directory_(std::move(directory)), clock_(&clock) {
  // A folder that could not be made shows up later: reads find nothing and writes return an error.
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
}

Expected<SharedStore> SharedStore::in_group_folder(const GroupFolder& folder,
                                                   const base::WallClock& clock) {
  if (auto ready = prepare_group_folder(folder); !ready) return unexpected(ready.error());
  return SharedStore(folder.state(), clock);
}

const base::WallClock& SharedStore::system_clock() {
  // A static, so that the reference stays valid for stores that hold on to it.
  static const base::SystemWallClock clock;
  return clock;
}

template <class T>
std::optional<T> SharedStore::read(const char* name) const {
  const auto bytes = detail::read_state_file(directory_, name);
  if (!bytes) return std::nullopt;
  auto record = decode<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class T>
Expected<void> SharedStore::write(const T& record, const char* name) const {
  const json::Json document = json::Codec<T>::write(record);
  if (holds_null(document)) {
    return unexpected(QVError(fmt::format("Unable to write {}: a number is not finite.", name)));
  }
  return detail::write_state_file(directory_, name, json::compact(document));
}

void SharedStore::remove(const char* name) const {
  detail::remove_state_file(directory_, name);
}

SharedSettings SharedStore::settings() const {
  return read<SharedSettings>(kSettings).value_or(SharedSettings{});
}

std::optional<RuntimeState> SharedStore::runtime() const {
  return read<RuntimeState>(kRuntime);
}

std::vector<Server> SharedStore::servers() const {
  return read<std::vector<Server>>(kServers).value_or(std::vector<Server>{});
}

std::optional<Account> SharedStore::account() const {
  return read<Account>(kAccount);
}

std::optional<Millis> SharedStore::extensionSeen() const {
  const auto seen = read<ExtensionSeen>(kExtension);
  if (!seen) return std::nullopt;
  return seen->at;
}

ProviderSnapshot SharedStore::snapshot() const {
  ProviderSnapshot out;
  out.runtime = runtime();
  out.servers = servers();
  out.account = account();
  return out;
}

// The age must be strictly below staleAfter: a heartbeat of 1000 at time 4000 has an age of 3000
// ms. A heartbeat ahead of now gives a negative age and counts as running; no runtime record
// counts as stopped.
bool SharedStore::isProviderRunning(Millis now) const {
  const auto state = runtime();
  return state && now - state->heartbeat < static_cast<double>(staleAfter.count());
}

// The lock spans reading, changing and writing, so two updates cannot both start from revision 7
// and lose one. If the change fails, nothing is written. The change must not update settings
// through the store itself: that call would wait for this lock and time out.
Expected<SharedSettings> SharedStore::updateSettings(const Change& change) const {
  auto lock = detail::lock_state_file(directory_, kLock);
  if (!lock) return unexpected(lock.error());
  SharedSettings record = settings();
  if (auto changed = change(record); !changed) return unexpected(changed.error());
  record.rev += 1;
  if (auto written = write(record, kSettings); !written) return unexpected(written.error());
  return record;
}

// Writes the record with the revision it carries, without raising it.
Expected<void> SharedStore::replaceSettings(const SharedSettings& settings) const {
  auto lock = detail::lock_state_file(directory_, kLock);
  if (!lock) return unexpected(lock.error());
  return write(settings, kSettings);
}

Expected<void> SharedStore::writeRuntime(const RuntimeState& runtime) const {
  RuntimeState stamped = runtime;
  // The caller's heartbeat is overwritten, so the time written is that of this store's clock.
  stamped.heartbeat = clock_->unix_millis();
  return write(stamped, kRuntime);
}

Expected<void> SharedStore::writeServers(const std::vector<Server>& servers) const {
  return write(servers, kServers);
}

Expected<void> SharedStore::writeAccount(const std::optional<Account>& account) const {
  if (!account) {
    remove(kAccount);
    return {};
  }
  return write(*account, kAccount);
}

// Makes the files match the snapshot, deleting those whose record is absent. The runtime is
// written directly, not through writeRuntime, which would replace the heartbeat of the provider
// with the local time. The first failure stops the work and leaves the earlier files changed.
Expected<void> SharedStore::mirror(const ProviderSnapshot& snapshot) const {
  if (!snapshot.runtime) {
    remove(kRuntime);
  } else if (auto written = write(*snapshot.runtime, kRuntime); !written) {
    return written;
  }
  if (auto written = writeServers(snapshot.servers); !written) return written;
  return writeAccount(snapshot.account);
}

void SharedStore::noteExtensionSeen(Millis now) const {
  (void)write(ExtensionSeen{.at = now}, kExtension);
}

}  // namespace qv::browser_core
