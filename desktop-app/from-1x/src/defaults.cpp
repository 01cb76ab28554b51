/*
 * Turns the 1.x defaults dictionary and keychain values into a single LegacyDefaults.
 * read_defaults drives the work: it creates the result, then passes the dictionary and the
 * result's own note list to one reader per group of settings. Records kept as JSON, such as apps
 * and sessions, go through `fields`, which puts object and array forms into the same fixed slots,
 * and then through a builder that accepts or rejects the record as a whole. A rejected record is
 * skipped and noted while its neighbours survive. The readers do not use each other's results, but
 * the order of the calls sets the order of the notes.
 */
#include "qv/from_1x/defaults.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <span>

#include "qv/base/text.hpp"
#include "qv/brand/brand.hpp"
#include "typed_readers.hpp"

namespace qv::from_1x {
namespace {

using Kind = json::Value::Kind;

// Changes A to Z and nothing else, whatever the locale, so the bytes of multi-byte UTF-8
// characters pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string unicode_lower(std::string_view text) {
  // The length is passed because a string_view need not end in a null byte. GLib allocates the
  // result, so it is copied and then released with g_free.
  char* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string copy(lowered);
  g_free(lowered);
  return copy;
}

void remove_prefix(std::string& text, std::string_view prefix) {
  // Removes one occurrence at most and compares case exactly, so callers lower the text first.
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
}

// The fields of a JSON record given as an object (by name, other keys ignored) or as an array
// (in `names` order); none when it is neither, repeats a field or has too many items.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> fields(
    const json::Value& record, const std::array<std::string_view, N>& names) {
  // Slots start null, and null means the field was missing. The pointers lead into `record`, which
  // must outlive the returned array.
  std::array<const json::Value*, N> found{};
  if (record.kind() == Kind::Array) {
    const auto& items = record.as_array();
    // A shorter array is accepted and its trailing fields count as missing; a longer one has items
    // with no name to match and is refused.
    if (items.size() > N) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) found[i] = &items[i];
    return found;
  }
  if (record.kind() != Kind::Object) return std::nullopt;
  for (const auto& [key, value] : record.as_object()) {
    const auto at = std::ranges::find(names, key);
    if (at == names.end()) continue;
    auto& slot = found[static_cast<std::size_t>(at - names.begin())];
    // A filled slot is never null, even when the field holds a JSON null, so this test catches a
    // repeated name whatever its first value was.
    if (slot != nullptr) return std::nullopt;
    slot = &value;
  }
  return found;
}

// Takes a slot from `fields` directly: a missing field gives false rather than a null dereference.
bool is_string(const json::Value* value) {
  return value != nullptr && value->kind() == Kind::String;
}

std::string string_or_empty(const json::Value* value) {
  return is_string(value) ? value->as_string() : std::string();
}

// An optional text field: absent when missing, null or blank; false when of another kind.
bool optional_text(const json::Value* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (value->kind() != Kind::String) return false;
  // Trimming only decides whether the text is blank; what is stored keeps its surrounding white
  // space. A blank or missing value leaves `out` as it was.
  if (!base::trim_white_space(value->as_string()).empty()) out = value->as_string();
  return true;
}

void read_filters(const PlistDictionary& defaults, Notes& notes, LegacyDefaults& out) {
  constexpr std::array<const char*, 3> kKeys = {"security.adBlocking", "security.antiMalware",
                                                "security.familySafeMode"};
  // The presence of one of these keys is enough to settle the source, even if its value is
  // unusable: the tier is then not consulted, and filters without a usable value are off.
  if (std::ranges::any_of(kKeys, [&](const char* key) { return find(defaults, key) != nullptr; })) {
    out.ad_blocking = read_bool(defaults, notes, kKeys[0]).value_or(false);
    out.anti_malware = read_bool(defaults, notes, kKeys[1]).value_or(false);
    out.family_safe = read_bool(defaults, notes, kKeys[2]).value_or(false);
    return;
  }
  const auto tier = read_string(defaults, notes, "security.dnsProtectionTier");
  if (!tier || *tier == "standard") return;
  // The tiers are cumulative: "single" turns on ad blocking, "double" adds anti-malware and "max"
  // adds family safe. For "double", the two comparisons below give true and false.
  if (*tier == "single" || *tier == "double" || *tier == "max") {
    out.ad_blocking = true;
    out.anti_malware = *tier != "single";
    out.family_safe = *tier == "max";
    return;
  }
  notes.push_back(fmt::format(
      "defaults `security.dnsProtectionTier`: unknown tier `{}`, standard used", *tier));
}

std::string normalised_domain(std::string_view entry) {
  auto domain = unicode_lower(base::trim_white_space(entry));
  remove_prefix(domain, "http://");
  remove_prefix(domain, "https://");
  if (const auto slash = domain.find('/'); slash != std::string::npos) domain.resize(slash);
  remove_prefix(domain, "*.");
  remove_prefix(domain, ".");
  while (domain.ends_with('.')) domain.pop_back();
  return domain;
}

void read_split_domains(const PlistDictionary& defaults, Notes& notes, LegacyDefaults& out) {
  constexpr std::string_view kKey = "security.splitTunneling.excludedDomains";
  const auto* value = find(defaults, kKey);
  if (value == nullptr) return;
  const auto* items = std::get_if<PlistArray>(&value->value);
  if (items == nullptr) {
    notes.push_back(fmt::format("defaults `{}`: not an array, default used", kKey));
    return;
  }
  bool skipped = false;
  for (const auto& item : *items) {
    const auto* text = std::get_if<std::string>(&item.value);
    if (text == nullptr) {
      skipped = true;
      continue;
    }
    auto domain = normalised_domain(*text);
    if (domain.empty() || std::ranges::find(out.split_domains, domain) != out.split_domains.end()) {
      continue;
    }
    out.split_domains.push_back(std::move(domain));
  }
  // One note covers the whole list, however many items were not strings.
  if (skipped) notes.push_back(fmt::format("defaults `{}`: non-string items skipped", kKey));
}

// Needs a signing identifier that is not blank after trimming. The other three fields may be
// missing, null or blank, but a value of another kind in one of them rejects the whole app.
std::optional<LegacyApp> legacy_app(const json::Value& element) {
  constexpr std::array<std::string_view, 4> kNames = {"signingIdentifier", "designatedRequirement",
                                                      "matchPath", "displayName"};
  const auto read = fields(element, kNames);
  if (!read || !is_string((*read)[0])) return std::nullopt;
  LegacyApp app;
  app.signing_identifier = base::trim_white_space((*read)[0]->as_string());
  if (app.signing_identifier.empty() || !optional_text((*read)[1], app.designated_requirement) ||
      !optional_text((*read)[2], app.match_path) || !optional_text((*read)[3], app.display_name)) {
    return std::nullopt;
  }
  return app;
}

void read_split_apps(const PlistDictionary& defaults, Notes& notes, LegacyDefaults& out) {
  constexpr std::string_view kKey = "security.splitTunneling.excludedApps";
  const auto list = read_json_list(defaults, notes, kKey);
  if (!list) return;
  for (const auto& element : *list) {
    auto app = legacy_app(element);
    if (!app) {
      notes.push_back(fmt::format("defaults `{}`: unreadable app skipped", kKey));
      continue;
    }
    const auto same = [&](const LegacyApp& kept) {
      return kept.signing_identifier == app->signing_identifier;
    };
    // The first app with a given identifier wins; a later one is dropped even if its other fields
    // differ. The comparison is case-sensitive.
    if (std::ranges::none_of(out.split_apps, same)) out.split_apps.push_back(std::move(*app));
  }
}

void read_last_location(const PlistDictionary& defaults, Notes& notes, LegacyDefaults& out) {
  // The keys are tried in order of preference. The first that yields a string ends the search,
  // even when location_for_server finds no location for it.
  for (const char* key : {"lastSelectedLocation", "security.lastConnectedServerId"}) {
    if (const auto server = read_string(defaults, notes, key)) {
      out.last_location = location_for_server(notes, key, *server);
      return;
    }
  }
}

std::optional<std::string> language(const PlistDictionary& defaults, Notes& notes) {
  const auto tag = read_string(defaults, notes, "language");
  if (!tag) return std::nullopt;
  auto lowered = ascii_lower(*tag);
  // Keeps the part before the first separator: "fr-CA" and "fr_CA" both give "fr". With no
  // separator find_first_of returns npos, which min turns into the full length, so "de" stays
  // whole.
  lowered.resize(std::min(lowered.find_first_of("-_"), lowered.size()));
  for (const char* known : {"en", "fr", "de", "ja"}) {
    if (lowered == known) return lowered;
  }
  return std::nullopt;
}

// A non-negative JSON integer as a byte count (0 beyond the signed range); none otherwise.
std::optional<std::int64_t> byte_count(const json::Value* value) {
  // A missing count is zero, while a JSON null, a fraction or a negative number makes the caller
  // reject the session.
  if (value == nullptr) return 0;
  if (value->kind() != Kind::Number || !value->is_integer() ||
      value->number_text().starts_with('-')) {
    return std::nullopt;
  }
  // The sign was checked above, so a failed conversion here means the integer is too large, and it
  // counts as 0 without losing the session.
  return value->as_i64().value_or(0);
}

std::optional<LegacySession> legacy_session(const json::Value& element) {
  constexpr std::array<std::string_view, 8> kNames = {
      "id",        "serverId", "serverName",      "country",
      "startTime", "endTime",  "bytesDownloaded", "bytesUploaded"};
  const auto read = fields(element, kNames);
  if (!read) return std::nullopt;
  const auto& f = *read;
  // Both times are dereferenced below, so their slots are checked here. Ids must be strings,
  // though an empty string passes.
  if (!is_string(f[0]) || !is_string(f[1]) || f[4] == nullptr || f[5] == nullptr)
    return std::nullopt;
  // The server name and country may be missing, but an explicit null is refused here, unlike the
  // optional fields of an app.
  for (const auto* optional : {f[2], f[3]}) {
    if (optional != nullptr && !is_string(optional)) return std::nullopt;
  }
  const auto started = time_millis(*f[4]);
  const auto ended = time_millis(*f[5]);
  const auto downloaded = byte_count(f[6]);
  const auto uploaded = byte_count(f[7]);
  if (!started || !ended || !downloaded || !uploaded) return std::nullopt;
  LegacySession session;
  session.id = ascii_lower(f[0]->as_string());
  session.server_id = f[1]->as_string();
  session.server_name = string_or_empty(f[2]);
  session.country = string_or_empty(f[3]);
  // Derived from the server id and left without a value when location_id gives none; the session
  // is kept either way.
  session.location = location_id(session.server_id);
  session.started_at = *started;
  session.ended_at = *ended;
  session.downloaded = *downloaded;
  session.uploaded = *uploaded;
  return session;
}

void read_sessions(const PlistDictionary& defaults, Notes& notes, LegacyDefaults& out) {
  const auto list = read_json_list(defaults, notes, "statistics.v2.sessions");
  if (!list) return;
  std::size_t unreadable = 0;
  for (const auto& element : *list) {
    if (auto session = legacy_session(element)) {
      out.sessions.push_back(std::move(*session));
    } else {
      ++unreadable;
    }
  }
  // Failures are counted and reported in one note, unlike apps, which get a note apiece.
  if (unreadable > 0) {
    notes.push_back(fmt::format("statistics: {} unreadable session(s) skipped", unreadable));
  }
  // Latest end first; equal ends keep their stored order.
  std::vector<std::size_t> order(out.sessions.size());
  // Positions are sorted instead of sessions because std::ranges::sort is not stable; the position
  // breaks ties. Ends of 5, 9 and 5 give the order 1, 0, 2.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const auto end_a = out.sessions[a].ended_at;
    const auto end_b = out.sessions[b].ended_at;
    return end_a != end_b ? end_a > end_b : a < b;
  });
  std::vector<LegacySession> sorted;
  sorted.reserve(order.size());
  // The order holds each position once, so no session is read after it has been moved from.
  for (const auto index : order) sorted.push_back(std::move(out.sessions[index]));
  out.sessions = std::move(sorted);
}

// `state` must be an object, which read_messages checks. The first entry named `key` decides: if
// it is not an array the result is empty, and items that are not strings are left out without a
// note.
std::vector<std::string> strings_of(const json::Value& state, std::string_view key) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : state.as_object()) {
    if (name != key) continue;
    if (value.kind() != Kind::Array) break;
    for (const auto& item : value.as_array()) {
      if (item.kind() == Kind::String) texts.push_back(item.as_string());
    }
    break;
  }
  return texts;
}

std::map<std::string, std::int64_t> times_of(const json::Value& state, std::string_view key) {
  std::map<std::string, std::int64_t> times;
  for (const auto& [name, value] : state.as_object()) {
    if (name != key) continue;
    if (value.kind() != Kind::Object) break;
    for (const auto& [id, time] : value.as_object()) {
      // An id whose time cannot be read is left out. emplace does not overwrite, so a repeated id
      // keeps its first readable time.
      if (const auto millis = time_millis(time)) times.emplace(id, *millis);
    }
    break;
  }
  return times;
}

// Accepts the 8-4-4-4-12 layout: 36 characters with dashes at positions 8, 13, 18 and 23 and hex
// digits of either case elsewhere. Version and variant digits are not examined.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !g_ascii_isxdigit(text[i])) return false;
  }
  return true;
}

void read_messages(const PlistDictionary& defaults, Notes& notes, LegacyMessages& out) {
  const auto state = read_json(defaults, notes, "appMessages.state");
  // strings_of and times_of rely on this check. For any other kind of value the lists and maps
  // stay empty, and the install id below is still read.
  if (state && state->kind() == Kind::Object) {
    out.reported = strings_of(*state, "reported");
    out.dismissed = strings_of(*state, "dismissed");
    out.shown = strings_of(*state, "shown");
    out.notified = strings_of(*state, "notified");
    out.snoozed = times_of(*state, "snoozed");
    out.seen_at = times_of(*state, "seenAt");
    for (auto& entry : out.reported) {
      // Moves the part before the first colon to the end: "a:b" becomes "b:a" and "a:b:c" becomes
      // "b:c:a". An entry without a colon is kept as it is.
      if (const auto colon = entry.find(':'); colon != std::string::npos) {
        entry = entry.substr(colon + 1) + ":" + entry.substr(0, colon);
      }
    }
  }
  if (const auto id = read_string(defaults, notes, "appMessages.installId")) {
    // Lowered in place: g++ 12 reports a false out-of-bounds copy when a lowered copy moves in.
    auto& install_id = out.install_id.emplace(*id);
    for (char& c : install_id) c = g_ascii_tolower(c);
    if (!is_uuid(install_id)) {
      out.install_id.reset();
      notes.push_back("defaults `appMessages.installId`: not a UUID, dropped");
    }
  }
}

// A flag whose missing key gives `when_missing` and whose unusable value gives false.
bool flag(const PlistDictionary& defaults, Notes& notes, std::string_view key, bool when_missing) {
  // Presence is tested first so that the two cases stay apart: with `when_missing` true, an absent
  // key gives true but an unusable value gives false.
  if (find(defaults, key) == nullptr) return when_missing;
  return read_bool(defaults, notes, key).value_or(false);
}

// Looks at key names and not at values, so a key whose value is unusable still counts, as does a
// keychain item of any name. Keys outside these prefixes, such as saved window frames, do not
// count on their own.
bool left_anything(const LegacySources& sources) {
  if (!sources.keychain.empty()) return true;
  constexpr std::array<std::string_view, 8> kPrefixes = {
      "security.",    "lastSelectedLocation", "isDarkMode",     "language",
      "appMessages.", "profile.cached",       "statistics.v2.", "SystemExtensionApproved"};
  return std::ranges::any_of(sources.defaults, [&](const auto& entry) {
    return std::ranges::any_of(
        kPrefixes, [&](std::string_view prefix) { return entry.key.starts_with(prefix); });
  });
}

}  // namespace

LegacyDefaults read_defaults(const LegacySources& sources) {
  const auto& defaults = sources.defaults;
  LegacyDefaults out;
  // Refers to the list inside `out`, so notes from the readers land in the result as they are
  // made.
  auto& notes = out.notes;
  if (const auto token = sources.keychain.find("access_token"); token != sources.keychain.end()) {
    const auto trimmed = base::trim_white_space(token->second);
    // A blank token is treated as absent, so a token that is present is never empty.
    if (!trimmed.empty()) out.access_token = std::string(trimmed);
  }
  out.profile = read_json(defaults, notes, "profile.cached");
  out.kill_switch = read_bool(defaults, notes, "security.killSwitch").value_or(false);
  read_filters(defaults, notes, out);
  // A missing mode and an unknown one both leave the initial value, Apps; the unknown one also
  // leaves a note.
  if (const auto mode = read_string(defaults, notes, "security.splitTunneling.mode")) {
    if (*mode == "domains") {
      out.split_mode = LegacySplitMode::Domains;
    } else if (*mode != "apps") {
      notes.push_back(fmt::format(
          "defaults `security.splitTunneling.mode`: unknown mode `{}`, apps used", *mode));
    }
  }
  read_split_domains(defaults, notes, out);
  read_split_apps(defaults, notes, out);
  constexpr std::string_view kAutoServer = "security.autoconnect.serverid";
  if (const auto server = read_string(defaults, notes, kAutoServer)) {
    out.auto_connect_location = location_for_server(notes, kAutoServer, *server);
  }
  read_last_location(defaults, notes, out);
  out.auto_connect = flag(defaults, notes, "security.autoconnect.enabled", false);
  out.auto_connect_wifi = flag(defaults, notes, "security.autoconnect.wifi", true);
  out.auto_connect_ethernet = flag(defaults, notes, "security.autoconnect.ethernet", true);
  out.split_enabled = flag(defaults, notes, "security.splitTunneling", false);
  out.language = language(defaults, notes);
  out.dark_mode = read_bool(defaults, notes, "isDarkMode").value_or(false);
  out.total_download = read_number(defaults, notes, "statistics.v2.totalDownloadBytes");
  out.total_upload = read_number(defaults, notes, "statistics.v2.totalUploadBytes");
  read_sessions(defaults, notes, out);
  read_messages(defaults, notes, out.messages);
  out.leftovers = legacy_leftovers(defaults);
  // Worked out from the sources and not from `leftovers`, since that catalogue has fixed entries
  // that say nothing about what was stored.
  out.found = left_anything(sources);
  return out;
}

std::string user_agent(std::string_view product) {
  std::string name(product);
  // Removes the spaces inside the name as well as around it, so "Some App" gives "SomeApp" and the
  // name stays a single product token before the slash.
  std::erase(name, ' ');
  return fmt::format("{}/{} ({})", name, brand::kVersion, brand::kPlatform);
}

}  // namespace qv::from_1x
