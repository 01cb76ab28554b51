/*
 * Moves what 1.x stored for the user into the 2.0 data folder and session, then deletes what 1.x
 * left behind. finish_1x_move runs the two stages in order, and marker files in the folder record
 * that a stage is complete, so one that stops early runs again at the next call. The access token
 * comes from the Keychain and the other settings from the 1.x defaults property list;
 * from_1x::read_defaults turns both into one legacy record. The split tunnelling cleanup is a
 * separate coroutine with its own marker, because it has to await the bridge's answer.
 */
#include "qv/desktop_shell/settings_migrate.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "qv/base/log.hpp"
#include "qv/base/replace_file.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/from_1x/defaults.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_shell {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMigrateLog = "qv_desktop";
constexpr std::string_view kMessagesFile = "messages.json";

// The 1.x sign-in and 2.0's session item.
constexpr std::string_view kLegacyAccount = "access_token";
constexpr std::string_view kSessionService = "com.quorvel.session";
constexpr std::string_view kSessionAccount = "token";

std::string keychain_text(int status) {
  return fmt::format("the Keychain answered {}", status);
}

// symlink_status does not follow links, so a dangling symlink counts as present. A path that
// cannot be examined, for example for lack of permission, counts as absent.
bool is_there(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A missing install id is written as an explicit null, while a missing language leaves the
// "locale" key out altogether.
std::string messages_json(const from_1x::LegacyMessages& messages,
                          const std::optional<std::string>& language) {
  json::Json state = json::Json::object();
  state["installId"] = messages.install_id ? json::Json(*messages.install_id) : json::Json(nullptr);
  state["dismissed"] = messages.dismissed;
  state["snoozed"] = messages.snoozed;
  state["shown"] = messages.shown;
  state["notified"] = messages.notified;
  state["reported"] = messages.reported;
  state["seenAt"] = messages.seen_at;
  if (language) state["locale"] = *language;
  return json::compact(state);
}

void carry_messages(const fs::path& folder, const from_1x::LegacyDefaults& legacy) {
  // A record equal to a default-constructed one means 1.x had no message state. A language on its
  // own is not enough to create the file.
  if (legacy.messages == from_1x::LegacyMessages{}) return;
  const auto file = folder / kMessagesFile;
  // An existing messages.json wins. The carry-over can run more than once, and writing again would
  // overwrite state that 2.0 has stored since.
  if (is_there(file)) return;
  std::error_code ignored;
  // The error can be ignored here because a folder that could not be made shows up as a failed
  // write just below, which is logged.
  fs::create_directories(folder, ignored);
  auto written = base::replace_file(file, messages_json(legacy.messages, legacy.language));
  if (!written) {
    base::log::warn(kMigrateLog, "writing {}: {}", file.string(), written.error().text());
    return;
  }
  base::log::info(kMigrateLog, "{} carried over from 1.x", kMessagesFile);
}

// Stores the 1.x token as the session unless 2.0 has one; false when the carry-over must stop.
bool carry_sign_in(const std::string& token) {
  const auto session =
      desktop_native::keychain_read(kSessionService, kSessionAccount, from_1x::kAccessGroup);
  // The read has two levels: the outer result says whether the Keychain answered, the inner
  // optional whether the item exists. Without an answer it is unknown whether 2.0 has a session,
  // so nothing is written that might replace it.
  if (!session) {
    base::log::warn(kMigrateLog, "2.0's sign-in: {}; tried again at the next start",
                    keychain_text(session.error().status));
    return false;
  }
  // A session 2.0 already holds is newer than the 1.x token and stays. That counts as success, so
  // the rest of the carry-over goes on.
  if (*session) return true;
  const int status = desktop_native::keychain_write(kSessionService, kSessionAccount,
                                                    from_1x::kAccessGroup, token);
  if (status != 0) {
    base::log::warn(kMigrateLog, "keeping 1.x's sign-in: {}; tried again at the next start",
                    keychain_text(status));
    return false;
  }
  base::log::info(kMigrateLog, "1.x's sign-in carried over");
  return true;
}

Result<void, std::string> delete_keychain_item(std::string_view service, std::string_view account,
                                               std::string_view group) {
  const int status = desktop_native::keychain_delete(service, account, group);
  if (status != 0) return unexpected(keychain_text(status));
  return {};
}

Result<void, std::string> remove_defaults_key(std::optional<std::string_view> suite,
                                              std::string_view key) {
  if (!desktop_native::defaults_remove(suite, key)) {
    return unexpected(std::string("the defaults could not be opened"));
  }
  return {};
}

fs::path group_file(const from_1x::leftover::GroupFile& file) {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / "Library/Group Containers" / file.group / file.file;
}

// Removes one leftover of the user's own; its name and the failure when it stays.
std::optional<std::string> remove_leftover(const from_1x::Leftover& leftover) {
  using namespace from_1x::leftover;
  std::string name;
  // Starts out as success, so the file branch below assigns it only when unlink fails.
  Result<void, std::string> removed;
  if (const auto* item = std::get_if<KeychainItem>(&leftover)) {
    name = item->account;
    // An item that names no access group is looked up in from_1x::kAccessGroup, the group the
    // sign-in itself uses.
    removed = delete_keychain_item(
        item->service, item->account,
        item->access_group.empty() ? from_1x::kAccessGroup : std::string_view(item->access_group));
  } else if (const auto* key = std::get_if<DefaultsKey>(&leftover)) {
    name = key->key;
    removed = remove_defaults_key(std::nullopt, key->key);
  } else if (const auto* suite_key = std::get_if<SuiteKey>(&leftover)) {
    name = suite_key->key;
    removed = remove_defaults_key(suite_key->suite, suite_key->key);
  } else if (const auto* file = std::get_if<GroupFile>(&leftover)) {
    const auto path = group_file(*file);
    name = path.string();
    // ENOENT counts as removed. A cleanup that failed on another item runs again from the start
    // and meets files it has already deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      removed = unexpected(std::string(std::strerror(errno)));
    }
  } else {
    return std::nullopt;  // the helper's part and the split configurations are removed elsewhere
  }
  if (removed) return std::nullopt;
  return fmt::format("{}: {}", name, removed.error());
}

}  // namespace

// The presence of the file is the whole record; it is created empty, or emptied if it exists. A
// failure is logged and not returned, and without the marker the same work is done again later.
void remember_marker(const fs::path& folder, std::string_view name) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream marker(folder / name, std::ios::trunc);
  if (!marker) {
    base::log::warn(kMigrateLog, "remembering {}: {}", name, std::strerror(errno));
  }
}

// Without a given domain it reads the app's own. No domain, no property list and a list that does
// not parse all give an empty dictionary, so callers go on as if 1.x had stored no settings.
from_1x::PlistDictionary read_1x_defaults(std::optional<std::string> domain) {
  if (!domain) domain = desktop_native::own_defaults_domain();
  if (!domain) return {};
  const auto bytes = desktop_native::defaults_plist(*domain);
  if (!bytes) return {};
  auto parsed = from_1x::parse_defaults(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) {
    base::log::warn(kMigrateLog, "1.x's settings: {}", parsed.error().text());
    return {};
  }
  return std::move(*parsed);
}

// The order matters. The sign-in goes first because it is the part that can stop the run, and the
// marker goes last, so an early return leaves no marker and finish_1x_move starts the whole
// carry-over again next time.
void carry_over_1x(const fs::path& folder) {
  const auto legacy_item = desktop_native::keychain_read(from_1x::kKeychainService, kLegacyAccount,
                                                         from_1x::kAccessGroup);
  if (!legacy_item) {
    base::log::warn(kMigrateLog, "1.x's sign-in: {}; tried again at the next start",
                    keychain_text(legacy_item.error().status));
    return;
  }
  from_1x::LegacySources sources{read_1x_defaults(), {}};
  // The single dereference asks whether the item exists, the double one takes its text. Without an
  // item the keychain source stays empty, and carry_sign_in is not reached unless read_defaults
  // finds a token elsewhere.
  if (*legacy_item) sources.keychain.emplace(kLegacyAccount, **legacy_item);
  const auto legacy = from_1x::read_defaults(sources);
  for (const auto& note : legacy.notes) base::log::info(kMigrateLog, "1.x migration: {}", note);
  if (legacy.access_token && !carry_sign_in(*legacy.access_token)) return;
  carry_messages(folder, legacy);
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream marker(folder / kMigratedMarker, std::ios::trunc);
  if (!marker)
    base::log::warn(kMigrateLog, "remembering the 1.x migration: {}", std::strerror(errno));
}

// Reads the defaults afresh to get the list of leftovers. The keychain source is left empty
// because the 1.x token is deleted by its fixed name, whatever the list says.
void remove_1x_leftovers(const fs::path& folder) {
  const auto legacy = from_1x::read_defaults({read_1x_defaults(), {}});
  std::vector<std::string> failures;
  if (auto deleted =
          delete_keychain_item(from_1x::kKeychainService, kLegacyAccount, from_1x::kAccessGroup);
      !deleted) {
    failures.push_back("1.x's sign-in: " + deleted.error());
  }
  // Failures are collected instead of ending the loop, so one item that cannot be removed does not
  // keep the others. A single failure still holds back the marker, and the next start goes through
  // the whole list again.
  for (const auto& leftover : legacy.leftovers) {
    if (auto failure = remove_leftover(leftover)) failures.push_back(std::move(*failure));
  }
  if (!failures.empty()) {
    base::log::warn(kMigrateLog, "1.x's leftovers: {}; tried again at the next start",
                    fmt::join(failures, "; "));
    return;
  }
  remember_marker(folder, kCleanedUpMarker);
  base::log::info(kMigrateLog, "1.x's leftovers removed");
}

void finish_1x_move(const fs::path& folder) {
  if (!is_there(folder / kMigratedMarker)) carry_over_1x(folder);
  // The marker is checked again because carry_over_1x returns nothing. On a first start both
  // stages can run in this one call; if the Keychain did not answer, the marker is missing and the
  // cleanup waits, as it would otherwise delete a token not yet carried over.
  if (is_there(folder / kMigratedMarker) && !is_there(folder / kCleanedUpMarker)) {
    remove_1x_leftovers(folder);
  }
}

// The folder and the bridge are taken by value, so the coroutine frame owns them while it is
// suspended. References could dangle once the caller has moved on.
asio::awaitable<void> cleanup_1x_split(fs::path folder,
                                       std::shared_ptr<native_vpn::NativeBridge> bridge) {
  if (is_there(folder / kCleanedUpSplitMarker)) co_return;
  auto answer = co_await bridge->cleanup_1x();
  if (!answer) {
    base::log::warn(kMigrateLog, "1.x's split tunnelling: {}; tried again at the next start",
                    answer.error().text());
    co_return;
  }
  base::log::info(kMigrateLog, "1.x's split tunnelling: {}", *answer);
  remember_marker(folder, kCleanedUpSplitMarker);
}

}  // namespace qv::desktop_shell
