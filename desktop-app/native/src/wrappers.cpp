/*
 * Gives the flat C functions C++ types: views become terminated strings on the way in, and
 * returned heap texts become owned strings on the way out. c_string and take_c_string carry these
 * two conventions, and the wrappers differ mainly in how they read a null or a status.
 */
#include <algorithm>

#include "qv/base/utf8.hpp"
#include "qv/desktop_native/native.hpp"

namespace qv::desktop_native {
namespace {

// Swaps each malformed sequence for U+FFFD: "a", 0xFF, "b" becomes "a", EF BF BD, "b". The loop
// ends only if next_utf8_sequence reports a length of at least one for input that is not empty.
std::string utf8_or_replaced(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto sequence = base::next_utf8_sequence(bytes);
    text += sequence.well_formed ? bytes.substr(0, sequence.length) : "\xEF\xBF\xBD";
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

// NULL for an empty group: the flat functions' "no group".
const char* group_or_null(const std::string& group) {
  return group.empty() ? nullptr : group.c_str();
}

}  // namespace

// A C function would stop at an embedded NUL, so these are dropped: "a", NUL, "b" arrives as "ab",
// not as "a".
std::string c_string(std::string_view text) {
  std::string copy(text);
  std::erase(copy, '\0');
  return copy;
}

// Takes ownership of text and frees it, so the pointer is dead afterwards. Null gives nullopt, an
// empty text an empty string.
std::optional<std::string> take_c_string(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy = utf8_or_replaced(text);
  qv_desk_free(text);
  return copy;
}

Result<std::optional<std::string>, KeychainError> keychain_read(std::string_view service,
                                                                std::string_view account,
                                                                std::string_view group) {
  // Named locals keep the buffers alive for the whole C call; the views passed in need not be
  // terminated.
  const auto service_text = c_string(service), account_text = c_string(account),
             group_text = c_string(group);
  char* value = nullptr;
  const int status = qv_desk_keychain_read(service_text.c_str(), account_text.c_str(),
                                           group_or_null(group_text), &value);
  // Taken before the status is looked at, so a returned text is freed on the error paths too.
  auto text = take_c_string(value);
  // An absent entry is a success without a value; other statuses except OK become an error that
  // carries the number.
  if (status == QV_DESK_KEYCHAIN_ABSENT) return std::optional<std::string>();
  if (status != QV_DESK_KEYCHAIN_OK) return unexpected(KeychainError{status});
  // OK with a null text becomes an empty string, so an existing entry does not look absent.
  return std::optional<std::string>(text.value_or(std::string()));
}

int keychain_write(std::string_view service, std::string_view account, std::string_view group,
                   std::string_view value) {
  const auto service_text = c_string(service), account_text = c_string(account),
             group_text = c_string(group), value_text = c_string(value);
  return qv_desk_keychain_write(service_text.c_str(), account_text.c_str(),
                                group_or_null(group_text), value_text.c_str());
}

int keychain_delete(std::string_view service, std::string_view account, std::string_view group) {
  const auto service_text = c_string(service), account_text = c_string(account),
             group_text = c_string(group);
  return qv_desk_keychain_delete(service_text.c_str(), account_text.c_str(),
                                 group_or_null(group_text));
}

LoginItemStatus login_item_status() {
  // The cast relies on LoginItemStatus having the same numbers as the C constants.
  return static_cast<LoginItemStatus>(qv_desk_login_item_status());
}

// The error text is freed on success as well; a failure without a text reports "failed".
Result<void, std::string> set_login_item(bool enable) {
  char* error = nullptr;
  if (qv_desk_login_item_set(enable, &error)) {
    qv_desk_free(error);
    return {};
  }
  return unexpected(take_c_string(error).value_or("failed"));
}

void open_login_items() {
  qv_desk_open_login_items();
}

void notify_init(qv_desk_notify_callback callback) {
  qv_desk_notify_init(callback);
}

void notify(std::string_view identifier, std::string_view title, std::string_view body,
            bool silent) {
  const auto identifier_text = c_string(identifier), title_text = c_string(title),
             body_text = c_string(body);
  qv_desk_notify(identifier_text.c_str(), title_text.c_str(), body_text.c_str(), silent ? 1 : 0);
}

bool launched_at_login() {
  return qv_desk_launched_at_login();
}
std::optional<std::string> host_name() {
  return take_c_string(qv_desk_host_name());
}
std::optional<std::string> serial() {
  return take_c_string(qv_desk_serial());
}

OsVersion os_version() {
  OsVersion version;
  qv_desk_os_version(&version.major, &version.minor, &version.patch);
  return version;
}

std::optional<std::string> bundle_version() {
  return take_c_string(qv_desk_bundle_version());
}
std::optional<std::string> preferred_language() {
  return take_c_string(qv_desk_preferred_language());
}
int local_hour() {
  return qv_desk_local_hour();
}

// The bytes are binary, so length sets their extent and no UTF-8 repair is applied. The copy is
// made before the C buffer is freed.
std::optional<std::vector<std::uint8_t>> defaults_plist(std::string_view domain) {
  const auto domain_text = c_string(domain);
  std::size_t length = 0;
  std::uint8_t* bytes = qv_desk_defaults_plist(domain_text.c_str(), &length);
  if (bytes == nullptr) return std::nullopt;
  std::vector<std::uint8_t> copy(bytes, bytes + length);
  qv_desk_free(bytes);
  return copy;
}

// No suite is passed as null, but an empty suite stays an empty name. Keychain groups differ:
// there an empty one becomes null.
bool defaults_remove(std::optional<std::string_view> suite, std::string_view key) {
  const auto suite_text = c_string(suite.value_or(std::string_view())), key_text = c_string(key);
  return qv_desk_defaults_remove(suite ? suite_text.c_str() : nullptr, key_text.c_str());
}

}  // namespace qv::desktop_native
