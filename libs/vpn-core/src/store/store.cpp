/*
 * Keeps the state, settings and session history as separate JSON files in one folder, which `open`
 * creates. Nothing is cached: a getter reads its file afresh and a save replaces it whole. Getters
 * hide trouble behind a fallback value, while saves hand their error text to the caller.
 */
#include "qv/vpn_core/store.hpp"

#include <system_error>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/json/codec.hpp"
#include "store/files.hpp"

namespace qv::vpn_core {
namespace {

namespace log = qv::base::log;

constexpr std::string_view kStoreLog = "store";

// One file of the folder read as T, or `fallback` when it is missing (silently),
// unreadable or invalid (logged). The file itself is never touched.
template <class T>
T load(const std::filesystem::path& folder, std::string_view name, T fallback) {
  const auto path = folder / name;
  auto text = store_files::read_text(path);
  if (!text) {
    log::error(kStoreLog, "reading {}: {}", path.string(), text.error());
    return fallback;
  }
  // `text` has two layers: a failed read was handled above, and an empty optional here means that
  // there is no such file.
  if (!*text) return fallback;
  auto record = json::from_text<T>(**text);
  if (!record) {
    log::error(kStoreLog, "{} is not valid: {}", path.string(), record.error().text());
    return fallback;
  }
  return std::move(*record);
}

// The pretty writer replaces invalid UTF-8 rather than failing, so turning a record into
// text cannot fail.
template <class T>
Result<void, std::string> save(const std::filesystem::path& folder, std::string_view name,
                               const T& record) {
  return store_files::replace_text(folder / name, json::pretty(json::write(record)));
}

}  // namespace

Result<Store, std::string> Store::open(const std::filesystem::path& container) {
  auto folder = container / "vpn";
  std::error_code error;
  // A folder that already exists is not an error, so a container can be opened again.
  std::filesystem::create_directories(folder, error);
  if (error) return unexpected(error.message());
  return Store(std::move(folder));
}

ipc::Settings Store::default_settings() {
  ipc::Settings settings;
  // These defaults also stand in for a settings file that cannot be read or parsed, so the kill
  // switch is on in that case too.
  settings.kill_switch = true;
  return settings;
}

State Store::state() const {
  return load<State>(folder_, kStateFile, State{});
}

ipc::Settings Store::settings() const {
  // The fallback sets the flag to true, so the defaults pass the check below unchanged.
  auto stored = load<StoredSettings>(
      folder_, kSettingsFile,
      StoredSettings{.transport_mode_supported = true, .settings = default_settings()});
  // A record with a false flag keeps its other settings, but its transport mode gives way to
  // WireGuard. The file itself stays as it is until the next save.
  if (!stored.transport_mode_supported) {
    stored.settings.transport_mode = ipc::TransportMode::WireGuard;
  }
  return std::move(stored.settings);
}

std::vector<ipc::PastSession> Store::history() const {
  return load<std::vector<ipc::PastSession>>(folder_, kHistoryFile, {});
}

Result<void, std::string> Store::save_state(const State& state) {
  return save(folder_, kStateFile, state);
}

Result<void, std::string> Store::save_settings(const ipc::Settings& settings) {
  // Saving sets the flag, so the transport mode given here is kept by the next read.
  return save(folder_, kSettingsFile,
              StoredSettings{.transport_mode_supported = true, .settings = settings});
}

Result<void, std::string> Store::save_history(const std::vector<ipc::PastSession>& history) {
  return save(folder_, kHistoryFile, history);
}

Result<void, std::string> Store::clear_history() {
  // With the file gone, `history` falls back to an empty list. Clearing twice succeeds.
  return store_files::remove_file(folder_ / kHistoryFile);
}

}  // namespace qv::vpn_core
