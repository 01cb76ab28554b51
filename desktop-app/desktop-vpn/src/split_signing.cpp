/*
 * Ties the user's split tunnel choice to real executables and writes it as the rules text for the
 * split proxy. Preparing a choice resolves each desktop entry to its program and attaches a
 * signature; applying it serializes the signed choice and passes it to the native bridge.
 * Signatures must therefore be in the choice before it is applied, because the rules list no app
 * without one. A failure while preparing goes back to the caller, whereas a failure while applying
 * is just logged.
 */
#include "qv/desktop_vpn/split_signing.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "qv/base/log.hpp"
#include "qv/netext/code_verifier.hpp"

namespace qv::desktop_vpn::split {
namespace {

constexpr std::string_view kTeamClause = "leaf[subject.OU]";

std::string_view drop_space(std::string_view text) {
  // The cast matters because isspace is undefined for negative char values.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  return text;
}

// The executable that an Exec line starts, as its real path.
std::optional<std::filesystem::path> exec_program(const std::string& exec) {
  int argc = 0;
  char** argv = nullptr;
  // Splits by shell quoting rules without running a shell; only the first word is used, so
  // "/opt/demo/run %U" gives "/opt/demo/run".
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr) || argc == 0) return std::nullopt;
  const std::string program = argv[0];
  g_strfreev(argv);
  std::filesystem::path found;
  if (program.find('/') != std::string::npos) {
    found = program;
  } else {
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
      auto end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = folders.substr(start, end - start);
      start = end + 1;
      // An empty PATH part would mean the current folder in a shell; here it is skipped.
      if (folder.empty()) continue;
      const auto candidate = std::filesystem::path(folder) / program;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error)) {
        found = candidate;
        break;
      }
    }
  }
  // A relative program path is refused, as its meaning would depend on the working directory of
  // this process.
  if (found.empty() || !found.is_absolute()) return std::nullopt;
  std::error_code error;
  // Follows symbolic links, so a link in /usr/bin yields the path of the file behind it. A target
  // that does not exist is an error and gives no program.
  auto real = std::filesystem::canonical(found, error);
  if (error) return std::nullopt;
  return real;
}

}  // namespace

// Reads the value after the team clause: leaf[subject.OU] = "AB12" gives AB12, with or without the
// quotes and the spaces around the equals sign. A missing clause, a missing equals sign or an
// empty value gives nothing.
std::optional<std::string> team_of(std::string_view requirement) {
  const auto at = requirement.find(kTeamClause);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = drop_space(requirement.substr(at + kTeamClause.size()));
  if (!rest.starts_with('=')) return std::nullopt;
  rest = drop_space(rest.substr(1));
  while (rest.starts_with('"')) rest.remove_prefix(1);
  std::size_t length = 0;
  // The value ends at the first character that is not an ASCII letter or digit. The 0x80 bound
  // keeps out bytes that isalnum may accept in some locales.
  while (length < rest.size() && std::isalnum(static_cast<unsigned char>(rest[length])) &&
         static_cast<unsigned char>(rest[length]) < 0x80) {
    ++length;
  }
  if (length == 0) return std::nullopt;
  return std::string(rest.substr(0, length));
}

// No value means that there are no rules to apply: the split is off, the mode is MultiLocation, or
// the lists came out empty.
std::optional<std::string> split_rules_text(const ipc::SplitTunnel& choice) {
  if (!choice.enabled || choice.mode == ipc::SplitMode::MultiLocation) return std::nullopt;
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  if (choice.mode == ipc::SplitMode::Exclude) {
    const std::set<std::string> chosen(choice.apps.begin(), choice.apps.end());
    for (const auto& signature : choice.app_signatures) {
      // Signatures can outlast a choice, so one whose path is no longer among the chosen apps is
      // left out.
      if (signature.id.empty() || !chosen.contains(signature.path)) continue;
      nlohmann::ordered_json app;
      app["id"] = signature.id;
      app["designated_requirement"] =
          signature.designated_requirement
              ? nlohmann::ordered_json(*signature.designated_requirement)
              : nlohmann::ordered_json();
      auto team = signature.designated_requirement ? team_of(*signature.designated_requirement)
                                                   : std::nullopt;
      app["team"] = team ? nlohmann::ordered_json(*team) : nlohmann::ordered_json();
      apps.push_back(std::move(app));
    }
  }
  if (apps.empty() && choice.domains.empty() && choice.ip_ranges.empty()) return std::nullopt;
  nlohmann::ordered_json rules;
  rules["apps"] = std::move(apps);
  rules["domains"] = choice.domains;
  rules["ranges"] = choice.ip_ranges;
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default handler
  // would throw.
  return rules.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Works on its own copy and is all or nothing: one app that cannot be signed fails the whole call.
// The result has one signature per chosen app, in the order of the apps.
Result<ipc::SplitTunnel, std::string> sign_apps(ipc::SplitTunnel choice, const AppSigner& sign) {
  std::map<std::string, ipc::AppSignature> known;
  for (auto& signature : choice.app_signatures) known[signature.path] = std::move(signature);
  std::vector<ipc::AppSignature> signatures;
  for (const auto& path : choice.apps) {
    if (auto it = known.find(path); it != known.end() && !it->second.id.empty()) {
      // Copied, not moved, because the same path may occur again in the list and needs the
      // signature a second time.
      signatures.push_back(it->second);
      continue;
    }
    auto signature = sign(path);
    if (!signature || signature->id.empty()) {
      base::log::warn("qv_desktop_vpn", "split: no code signature for {}", path);
      return unexpected(fmt::format("not an app: {}", path));
    }
    signatures.push_back(std::move(*signature));
  }
  // Replaces the old list, which also drops signatures of apps that are no longer chosen.
  choice.app_signatures = std::move(signatures);
  return choice;
}

// Goes from the entry to its Exec line, from there to the real program path, and then to the
// requirement for that program. The first step that fails supplies the error text.
Result<ipc::AppSignature, std::string> sign_desktop_entry(const std::string& path) {
  const std::filesystem::path entry(path);
  if (entry.extension() != ".desktop") return unexpected(std::string("not a desktop entry"));
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return unexpected(std::string("unreadable"));
  }
  std::unique_ptr<char, decltype(&g_free)> exec(
      g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                            nullptr),
      g_free);
  if (!exec) return unexpected(std::string("no Exec"));
  auto program = exec_program(exec.get());
  if (!program) return unexpected(std::string("no executable"));
  auto requirement = netext::executable_requirement(*program);
  if (!requirement) return unexpected(std::move(requirement.error()));
  // The split proxy knows a flow by its executable's path: that is the app's identifier.
  return ipc::AppSignature{path, program->string(), std::move(*requirement)};
}

namespace {

class NativeSplitHandle final : public SplitHandle {
 public:
  explicit NativeSplitHandle(std::shared_ptr<native_vpn::NativeBridge> bridge)
      : bridge_(std::move(bridge)) {}

  Result<ipc::SplitTunnel, std::string> prepare(const ipc::SplitTunnel& choice) override {
    return sign_apps(choice, sign_desktop_entry);
  }

  asio::awaitable<void> apply(ipc::SplitTunnel choice, bool connected) override {
    // The rules may be absent here; that is passed on to the bridge along with the connected flag.
    auto applied = co_await bridge_->apply_split_proxy(split_rules_text(choice), connected);
    if (!applied) base::log::warn("qv_desktop_vpn", "split proxy: {}", applied.error().text());
  }

 private:
  std::shared_ptr<native_vpn::NativeBridge> bridge_;
};

}  // namespace

std::shared_ptr<SplitHandle> native_split_handle(std::shared_ptr<native_vpn::NativeBridge> bridge) {
  return std::make_shared<NativeSplitHandle>(std::move(bridge));
}

}  // namespace qv::desktop_vpn::split
