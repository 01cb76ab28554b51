/*
 * Exchanges state with the proxy through JSON files in the group's folder. sync sends
 * settings.json to the proxy's service and writes the parts of its reply to runtime.json,
 * servers.json and account.json. Malformed input turns into an empty optional or a false result on
 * the way instead of an exception.
 */
#include "qv/native_browser_protection/sync.hpp"

#include "qv/browser_core/detail/state_files.hpp"
#include "qv/xpc/call.hpp"

namespace qv::native_browser_protection {
namespace {

namespace files = browser_core::detail;

// Compact JSON; none when the value holds text that is not UTF-8.
std::optional<std::string> serialise(const nlohmann::json& value) {
  // The strict handler makes dump throw on invalid UTF-8, which is turned into none here.
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::filesystem::path> state_folder(const browser_core::GroupFolder& group) {
  if (!browser_core::prepare_group_folder(group)) return std::nullopt;
  return group.state();
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& folder,
                                             std::string_view name) {
  const auto bytes = files::read_state_file(folder, name);
  if (!bytes) return std::nullopt;
  // The last argument turns exceptions off; bad text gives a discarded value, so a corrupt file
  // reads like a missing one.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<void, std::string> write_json_file(const std::filesystem::path& folder,
                                          std::string_view name,
                                          const std::optional<nlohmann::json>& value) {
  // No value and JSON null both delete the file, so a reader finds it absent rather than holding
  // "null".
  if (!value || value->is_null()) {
    files::remove_state_file(folder, name);
    return {};
  }
  const auto bytes = serialise(*value);
  if (!bytes) return unexpected(std::string(name) + ": the value cannot be serialised");
  auto written = files::write_state_file(folder, name, *bytes);
  if (!written) return unexpected(written.error().message());
  return {};
}

// True means that the proxy answered with a JSON object, not that the files were written.
bool sync(const std::optional<std::filesystem::path>& folder, const SyncOptions& options) {
  if (!folder) return false;
  auto settings = read_json_file(*folder, "settings.json");
  // Missing or unreadable settings are sent as an empty object, giving {"settings":{}}.
  const auto request = serialise({{"settings", settings ? *settings : nlohmann::json::object()}});
  if (!request) return false;
  auto reply = xpc::call(
      {.socket_path = options.socket, .service = options.proxy, .timeout = options.timeout},
      browser_core::kSyncCall, *request);
  // The call itself may fail, or succeed without a payload; neither touches the files.
  if (!reply || !*reply) return false;
  const auto snapshot = nlohmann::json::parse(**reply, nullptr, false);
  if (!snapshot.is_object()) return false;
  // A missing member gives none, which deletes runtime.json or account.json, while missing servers
  // are written as an empty list.
  const auto member = [&snapshot](const char* key) -> std::optional<nlohmann::json> {
    const auto found = snapshot.find(key);
    if (found == snapshot.end()) return std::nullopt;
    return *found;
  };
  // Each file on its own: a failed write neither stops the others nor changes the result.
  (void)write_json_file(*folder, "runtime.json", member("runtime"));
  (void)write_json_file(*folder, "servers.json",
                        member("servers").value_or(nlohmann::json::array()));
  (void)write_json_file(*folder, "account.json", member("account"));
  return true;
}

}  // namespace qv::native_browser_protection
