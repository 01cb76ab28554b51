#pragma once

// The state files that the browser proxy, the extension host and the desktop app share, in one
// folder. Every read opens the file (no cache), so each process sees the last complete write of
// the others. Every edit of "settings.json" holds the exclusive advisory lock on
// ".settings.lock" for its read, change and write; the other files are replaced whole and the
// last complete write wins. Readers never fail: an absent, unreadable or undecodable file gives
// the reader's fallback.
//
// A store has no state but its folder and clock: any number of stores over one folder may be
// used from any threads and processes at once. A change given to `updateSettings` runs under
// the lock and must not edit the settings of the same folder itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qv/base/clock.hpp"
#include "qv/browser_core/error.hpp"
#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/state_records.hpp"

namespace qv::browser_core {

class SharedStore {
 public:
  // How old the heartbeat of "runtime.json" may be while the provider counts as running.
  static constexpr std::chrono::milliseconds staleAfter{90'000};

  // A store over `directory`, made (with missing parents, default permissions) when missing; a
  // failure to make it is ignored (writes then fail, reads give their fallbacks). `clock`
  // stamps `writeRuntime` and must outlive the store.
  explicit SharedStore(std::filesystem::path directory,
                       const base::WallClock& clock = system_clock());

  // The store over the group folder's "state", after `prepare_group_folder`.
  static Expected<SharedStore> in_group_folder(const GroupFolder& folder,
                                               const base::WallClock& clock = system_clock());

  const std::filesystem::path& directory() const { return directory_; }

  // Readers.
  SharedSettings settings() const;
  std::optional<RuntimeState> runtime() const;
  std::vector<Server> servers() const;
  std::optional<Account> account() const;
  std::optional<Millis> extensionSeen() const;
  // runtime(), servers() and account(), read in that order.
  ProviderSnapshot snapshot() const;
  // Whether "runtime.json" holds a heartbeat less than `staleAfter` before `now` (a heartbeat
  // after `now` counts as running).
  bool isProviderRunning(Millis now) const;

  // The locked read-modify-write: reads the settings (the default record when unreadable),
  // applies `change` (its failure writes nothing and is the result), adds 1 to `rev`, writes.
  // Returns the record as written.
  using Change = std::function<Expected<void>(SharedSettings&)>;
  Expected<SharedSettings> updateSettings(const Change& change) const;
  // Writes `settings` whole under the lock, with the `rev` it carries.
  Expected<void> replaceSettings(const SharedSettings& settings) const;
  // Writes a copy stamped with the clock's current time as its heartbeat.
  Expected<void> writeRuntime(const RuntimeState& runtime) const;
  Expected<void> writeServers(const std::vector<Server>& servers) const;
  // Writes "account.json", or removes it for none (the removal never fails).
  Expected<void> writeAccount(const std::optional<Account>& account) const;
  // Stores a sync reply: runtime as received (removed when none), servers, account. Files
  // written before a failure keep their new content.
  Expected<void> mirror(const ProviderSnapshot& snapshot) const;
  // Writes "extension.json" with `now`; a failed write is dropped.
  void noteExtensionSeen(Millis now) const;

  static const base::WallClock& system_clock();

 private:
  template <class T>
  Expected<void> write(const T& record, const char* name) const;
  template <class T>
  std::optional<T> read(const char* name) const;
  void remove(const char* name) const;

  std::filesystem::path directory_;
  const base::WallClock* clock_;
};

}  // namespace qv::browser_core
