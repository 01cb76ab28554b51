#pragma once

// C++ wrappers over the desktop app's native helpers (qv/desktop_native/native.h): texts in and out
// as std::string, statuses as results. Threads: as the flat functions they call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/desktop_native/native.h"

namespace qv::desktop_native {

// `text` without its NUL bytes, ready to pass as a NUL-terminated text (`.c_str()`).
std::string c_string(std::string_view text);

// The text a native function returned, as UTF-8 (ill-formed bytes become U+FFFD), after
// freeing it with qv_desk_free; none for NULL.
std::optional<std::string> take_c_string(char* text);

// Keychain.
struct KeychainError {
  int status = 0;
  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// None when the item is absent; an empty text when it exists with an empty or non-UTF-8
// value. An empty group is no group.
Result<std::optional<std::string>, KeychainError> keychain_read(std::string_view service,
                                                                std::string_view account,
                                                                std::string_view group = {});
// The status of qv_desk_keychain_write.
int keychain_write(std::string_view service, std::string_view account, std::string_view group,
                   std::string_view value);
// The status of qv_desk_keychain_delete: 0 also when the item was absent.
int keychain_delete(std::string_view service, std::string_view account,
                    std::string_view group = {});

// Login item.
enum class LoginItemStatus {
  NotRegistered = QV_DESK_LOGIN_ITEM_NOT_REGISTERED,
  Enabled = QV_DESK_LOGIN_ITEM_ENABLED,
  RequiresApproval = QV_DESK_LOGIN_ITEM_REQUIRES_APPROVAL,
  NotFound = QV_DESK_LOGIN_ITEM_NOT_FOUND,
};

LoginItemStatus login_item_status();
// Registers or unregisters; the failure's description.
Result<void, std::string> set_login_item(bool enable);
void open_login_items();

// Notifications (see native.h for the threads).
void notify_init(qv_desk_notify_callback callback);
void notify(std::string_view identifier, std::string_view title, std::string_view body,
            bool silent);

// System facts.
struct OsVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

bool launched_at_login();
std::optional<std::string> host_name();
std::optional<std::string> serial();
OsVersion os_version();
std::optional<std::string> bundle_version();
std::optional<std::string> preferred_language();
int local_hour();
// The app's own defaults domain: its bundle identifier, or the executable's name outside a
// bundle.
std::optional<std::string> own_defaults_domain();
// The domain as binary property-list bytes; none when missing or empty.
std::optional<std::vector<std::uint8_t>> defaults_plist(std::string_view domain);
// `suite` none: the app's own domain.
bool defaults_remove(std::optional<std::string_view> suite, std::string_view key);

}  // namespace qv::desktop_native
