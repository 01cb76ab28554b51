/*
 * Answers the commands that the browser extension sends. handle() records that the extension was
 * seen, passes the message to run() and wraps the value or the error into a reply. run() checks
 * the message version, then picks a branch by type. Most commands do not do the work themselves:
 * they change the shared settings, where a wish is kept as a flag or a raised counter. Preference
 * edits go through mergePreferences(), which checks them against the server catalogue before
 * anything is stored.
 */
#include "qv/browser_core/command_router.hpp"

#include <algorithm>
#include <thread>

#include "qv/browser_core/signal.hpp"
#include "qv/browser_core/url_reference.hpp"
#include "qv/browser_core/validation.hpp"

namespace qv::browser_core {
namespace {

using json::Value;

const char* const kUpdate = "Update Quorvel to continue.";
const char* const kUnknownCommand = "Unknown command.";
const char* const kSignIn = "Sign in to Quorvel VPN to connect.";
const char* const kUnknownLocation = "Unknown location.";
const char* const kConnectFirst = "Connect before checking protection.";
const char* const kTurnOn = "Turn on browser protection in the Quorvel app.";
const char* const kSignInFailed = "Unable to start sign-in. Try again.";
const char* const kUnknownRoute = "Unknown app destination.";
const char* const kInvalidProbe = "Invalid connection check.";

QVError error(const char* message) {
  return QVError(message);
}

// The first member named `key`, when the value is an object that has it.
const Value* member(const Value& object, std::string_view key) {
  if (object.kind() != Value::Kind::Object) return nullptr;
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A missing member and one of another type both give null, so callers treat them alike. The
// pointer refers into the message and is valid as long as the message is.
const std::string* text_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value && value->kind() == Value::Kind::String ? &value->as_string() : nullptr;
}

// The number must equal 1. A text "1", a missing member or a 2 is refused, and run() then asks for
// an update.
bool is_version_one(const Value* v) {
  if (v == nullptr || v->kind() != Value::Kind::Number) return false;
  return v->as_double() == 1.0;
}

bool in_catalogue(const std::vector<Server>& servers, const std::string& id) {
  return std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.id == id; });
}

// The hosts of the catalogue's connection-check addresses, in catalogue order.
std::vector<std::string> probe_hosts(const std::vector<Server>& servers) {
  std::vector<std::string> hosts;
  for (const auto& server : servers) {
    const auto url = split_url_reference(server.probeUrl);
    // Servers whose address cannot be split or has no host are passed over, since they have no
    // host that an exclusion could cover.
    if (url && url->host && !url->host->empty()) hosts.push_back(*url->host);
  }
  return hosts;
}

// One item that is not a text rejects the whole array with the caller's message. An empty array is
// valid, which is how a list can be cleared.
Expected<std::vector<std::string>> text_array(const Value& value, const char* failure) {
  if (value.kind() != Value::Kind::Array) return unexpected(error(failure));
  std::vector<std::string> items;
  for (const auto& item : value.as_array()) {
    if (item.kind() != Value::Kind::String) return unexpected(error(failure));
    items.push_back(item.as_string());
  }
  return items;
}

}  // namespace

// Works on a copy of the base, so an error part way through leaves the caller's preferences as
// they were. Keys missing from the changes keep their old value, and keys not listed here are
// ignored.
Expected<Preferences> mergePreferences(const Value& changes, const Preferences& base,
                                       const std::vector<Server>& servers) {
  Preferences merged = base;
  const std::pair<const char*, bool*> flags[] = {
      {"ads", &merged.ads},
      {"malware", &merged.malware},
      {"family", &merged.family},
      {"webRTC", &merged.webRTC},
      {"autoReconnect", &merged.autoReconnect},
  };
  for (const auto& [key, field] : flags) {
    if (const Value* value = member(changes, key)) {
      if (value->kind() != Value::Kind::Bool) return unexpected(error("Invalid preference."));
      *field = value->as_bool();
    }
  }
  // These two may be unset, which differs from false. An absent key keeps them unset, while a null
  // is refused like any other value that is not a bool.
  const std::pair<const char*, std::optional<bool>*> optional_flags[] = {
      {"killSwitch", &merged.killSwitch}, {"vpnOverride", &merged.vpnOverride}};
  for (const auto& [key, field] : optional_flags) {
    if (const Value* value = member(changes, key)) {
      if (value->kind() != Value::Kind::Bool) return unexpected(error("Invalid preference."));
      *field = value->as_bool();
    }
  }
  if (const Value* value = member(changes, "exclusions")) {
    auto entries =
        text_array(*value, "Enter domains such as example.com, without URLs or wildcards.");
    // The raw entries are normalized before the host check below, which compares plain strings.
    if (!entries) return unexpected(entries.error());
    auto normalized = normalizeExclusions(*entries);
    if (!normalized) return unexpected(normalized.error());
    merged.exclusions = std::move(*normalized);
  }
  // Made every time: a stored exclusion may collide with a newer catalogue.
  const auto hosts = probe_hosts(servers);
  for (const auto& exclusion : merged.exclusions) {
    for (const auto& host : hosts) {
      // The added dot limits the match to whole labels. The exclusion "example.com" covers
      // "example.com" and "check.example.com", but not "myexample.com".
      if (host == exclusion || host.ends_with("." + exclusion)) {
        return unexpected(
            error("This domain is used to verify protection. Choose a different exclusion."));
      }
    }
  }
  // The sent list replaces the old one as a whole. Stored favorites are not checked again when the
  // key is absent, so an id that has left the catalogue does not block other edits.
  if (const Value* value = member(changes, "favorites")) {
    auto favorites = text_array(*value, "Unknown favorite.");
    if (!favorites) return unexpected(favorites.error());
    for (const auto& id : *favorites) {
      if (!in_catalogue(servers, id)) return unexpected(error("Unknown favorite."));
    }
    merged.favorites = std::move(*favorites);
  }
  return merged;
}

ExtensionCommandRouter::ExtensionCommandRouter(Setup setup) : setup_(std::move(setup)) {
  // An empty sleep gets the real one here, so later code can call it without a check.
  if (!setup_.sleep) setup_.sleep = [](auto pause) { std::this_thread::sleep_for(pause); };
}

Millis ExtensionCommandRouter::now() const {
  return setup_.clock->unix_millis();
}

// The sighting is noted before the message is looked at, so a refused or unknown command counts
// too. Replies hold "ok" with either "value" or "error".
json::Json ExtensionCommandRouter::handle(const Value& message) const {
  setup_.store.noteExtensionSeen(now());
  auto value = run(message);
  if (!value) return {{"ok", false}, {"error", value.error().description()}};
  return {{"ok", true}, {"value", std::move(*value)}};
}

// The version is checked before the type is compared, so an extension with another version is told
// to update and not that its command is unknown.
Expected<json::Json> ExtensionCommandRouter::run(const Value& message) const {
  const std::string* type = text_member(message, "type");
  if (!is_version_one(member(message, "v")) || type == nullptr) {
    return unexpected(error(kUpdate));
  }
  const auto& store = setup_.store;
  const auto signed_in = [&]() -> Expected<void> {
    if (!store.account()) return unexpected(error(kSignIn));
    return {};
  };
  if (*type == "STATE") {
    // The sync runs before the state is read, so the reply can reflect what it changed.
    if (setup_.providerSync) (*setup_.providerSync)();
    return state_object();
  }
  if (*type == "CONNECT") {
    if (auto ok = signed_in(); !ok) return unexpected(ok.error());
    const std::string* id = text_member(message, "id");
    // The id is optional here: without one the earlier selection stays. An unknown id is refused
    // before the settings are touched, so desired is not switched on by a bad request.
    if (id && !in_catalogue(store.servers(), *id)) return unexpected(error(kUnknownLocation));
    std::optional<std::string> selected;
    if (id) selected = *id;
    return apply([selected](SharedSettings& s) -> Expected<void> {
      s.desired = true;
      if (selected) s.selected = selected;
      return {};
    });
  }
  if (*type == "DISCONNECT") {
    return apply([](SharedSettings& s) -> Expected<void> {
      s.desired = false;
      return {};
    });
  }
  // Changes the location without touching desired, so it neither starts nor stops a connection by
  // itself. Here the id is required.
  if (*type == "SELECT") {
    const std::string* id = text_member(message, "id");
    if (!id || !in_catalogue(store.servers(), *id)) return unexpected(error(kUnknownLocation));
    return apply([selected = *id](SharedSettings& s) -> Expected<void> {
      s.selected = selected;
      return {};
    });
  }
  if (*type == "PREFERENCES") return preferences(message);
  if (*type == "SERVERS") {
    if (auto ok = signed_in(); !ok) return unexpected(ok.error());
    return apply([](SharedSettings& s) -> Expected<void> {
      // A counter records a request in a way that a flag could not: two refreshes in a row raise
      // it by two, so the second still shows as a change.
      ++s.refreshSeq;
      return {};
    });
  }
  if (*type == "CHECK") {
    // This tests the stored wish to be connected, not whether a connection is up.
    if (!store.settings().desired) return unexpected(error(kConnectFirst));
    return apply([](SharedSettings& s) -> Expected<void> {
      ++s.checkSeq;
      return {};
    });
  }
  if (*type == "PAIR_START") return pair_start();
  if (*type == "PAIR_CANCEL") {
    return apply([](SharedSettings& s) -> Expected<void> {
      ++s.pairCancelSeq;
      return {};
    });
  }
  // The counter, the flag and the selection change in one edit, so no reader of the settings finds
  // a logout request with the connection still wanted.
  if (*type == "LOGOUT") {
    return apply([](SharedSettings& s) -> Expected<void> {
      ++s.logoutSeq;
      s.desired = false;
      s.selected.reset();
      return {};
    });
  }
  if (*type == "DIAGNOSTICS") {
    if (setup_.providerSync) (*setup_.providerSync)();
    return diagnostics();
  }
  if (*type == "OPEN_APP") {
    const std::string* text = text_member(message, "route");
    // A missing route, one that is not a text and an unknown one all end in the same error, before
    // the app is opened.
    const auto route = text ? app_route_from_text(*text) : std::nullopt;
    if (!route) return unexpected(error(kUnknownRoute));
    setup_.openApp(*route);
    return state_object();
  }
  if (*type == "SAFARI_PROBE") return browser_probe(message);
  return unexpected(error(kUnknownCommand));
}

Expected<json::Json> ExtensionCommandRouter::preferences(const Value& message) const {
  const Value* changes = member(message, "preferences");
  // Without this check a list or a text would look like an object with no known members, and the
  // command would report success without changing anything.
  if (changes == nullptr || changes->kind() != Value::Kind::Object) {
    return unexpected(error("Invalid preferences."));
  }
  // Merged against the settings read under the lock, so that overlapping edits both survive;
  // a failing merge writes nothing.
  const auto& store = setup_.store;
  return apply([&](SharedSettings& s) -> Expected<void> {
    auto merged = mergePreferences(*changes, s.preferences, store.servers());
    if (!merged) return unexpected(merged.error());
    s.preferences = std::move(*merged);
    return {};
  });
}

// Raises the pairing counter first, then reads the runtime for the answer. A code that is still
// valid wins over a stored error, and a fixed message is used when there is neither.
Expected<json::Json> ExtensionCommandRouter::pair_start() const {
  auto applied = apply([](SharedSettings& s) -> Expected<void> {
    ++s.pairSeq;
    return {};
  });
  if (!applied) return unexpected(applied.error());
  const auto& store = setup_.store;
  // This is tested after the request was stored, so the raised counter remains even when the reply
  // asks the user to turn protection on.
  if (!store.isProviderRunning(now())) return unexpected(error(kTurnOn));
  const auto runtime = store.runtime();
  // A pairing that expires at this very moment already counts as expired, so no dead code is
  // shown.
  if (runtime && runtime->pairing && runtime->pairing->expiresAt > now()) {
    return json::Json{{"userCode", runtime->pairing->userCode},
                      {"verificationUriComplete", runtime->pairing->verificationURL},
                      {"expiresAt", runtime->pairing->expiresAt}};
  }
  // The runtime is read again, so an error stored since the first read is picked up.
  const auto again = store.runtime();
  if (again && again->error) return unexpected(QVError(*again->error));
  return unexpected(error(kSignInFailed));
}

// Stores the result of a connection check made in the browser. The node is required. The ip may be
// absent, and then the probe is stored without one.
Expected<json::Json> ExtensionCommandRouter::browser_probe(const Value& message) const {
  const std::string* node = text_member(message, "node");
  if (node == nullptr) return unexpected(error(kInvalidProbe));
  std::optional<std::string> ip;
  if (const std::string* text = text_member(message, "ip")) ip = *text;
  auto written = setup_.store.updateSettings([&](SharedSettings& s) -> Expected<void> {
    // The time comes from the router's clock and not from the message, so it can be compared with
    // the other times kept here.
    s.browserProbe = BrowserProbe{.node = *node, .ip = ip, .at = now()};
    return {};
  });
  if (!written) return unexpected(written.error());
  // With a sync function the new probe is handled at once in this call. Otherwise a signal tells
  // whoever listens that the settings changed.
  if (setup_.providerSync) {
    (*setup_.providerSync)();
  } else {
    post(Signal::settings, setup_.notify_folder);
  }
  return state_object();
}

json::Json ExtensionCommandRouter::diagnostics() const {
  // The status fields below come from this one view, so they belong to the same moment. Only
  // providerRunning is asked for separately.
  const auto view = state(now());
  // Absent values become null, so the report has the same keys in each state.
  const auto or_null = [](const auto& value) -> json::Json {
    if (!value) return nullptr;
    return json::Json(*value);
  };
  json::Json out;
  out["version"] = setup_.version;
  out["browser"] = "Safari";
  out["status"] = std::string(to_text(view.status));
  out["node"] = or_null(view.selected);
  out["mode"] = or_null(view.mode);
  out["connectMs"] = or_null(view.connectMs);
  out["latencyMs"] = or_null(view.latencyMs);
  // The number of exclusions is reported, not the domains, which would tell what sites the user
  // visits.
  out["exclusions"] = view.preferences.exclusions.size();
  out["killSwitch"] = view.preferences.isKillSwitchOn();
  out["error"] = or_null(view.error);
  out["providerRunning"] = setup_.store.isProviderRunning(now());
  return out;
}

}  // namespace qv::browser_core
