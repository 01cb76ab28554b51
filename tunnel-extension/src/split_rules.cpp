/*
 * Turns split rules from JSON into apps, domains and address ranges, and tells whether a flow,
 * host name or address falls under them. A text of the wrong shape gives empty rules, while a
 * single unusable entry is skipped. An app match first finds the chosen app by identifier, then
 * checks the running process's code signature. Those verdicts are kept in a table with its own
 * lock, keyed by process and identifier.
 */
#include "qv/tunnel_extension/split_rules.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "qv/split_rules/split_rules.hpp"

namespace qv::tunnel_extension {
namespace {

using Json = nlohmann::json;

struct Entry {
  std::string id;
  std::optional<std::string> requirement;
  std::optional<std::string> team;
};

struct Split {
  std::vector<Entry> apps;
  std::vector<std::string> domains;
  std::vector<std::string> ranges;
};

// An absent or null value is allowed and leaves ok alone; another type clears it. The caller tests
// ok once after both of its calls, since a null result alone does not tell the two cases apart.
std::optional<std::string> optional_text(const Json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional(it->get<std::string>()) : std::nullopt;
}

// May leave out partly filled when it returns false, so the caller must discard it then.
bool texts(const Json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// One field of the wrong type refuses the whole text, but a missing list is just empty:
// {"domains":["a.example"]} gives one domain and no apps.
std::optional<Split> decode(std::string_view text) {
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Split split;
  if (!texts(json, "domains", split.domains) || !texts(json, "ranges", split.ranges)) {
    return std::nullopt;
  }
  auto apps = json.find("apps");
  if (apps == json.end() || apps->is_null()) return split;
  if (!apps->is_array()) return std::nullopt;
  for (const auto& item : *apps) {
    if (!item.is_object()) return std::nullopt;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) return std::nullopt;
    bool ok = true;
    Entry entry{id->get<std::string>(), optional_text(item, "designated_requirement", ok),
                optional_text(item, "team", ok)};
    if (!ok) return std::nullopt;
    split.apps.push_back(std::move(entry));
  }
  return split;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters for bytes above 127: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// trim("..a.b.", ".") finds first 2 and last 4 and returns the 3 characters "a.b".
std::string_view trim(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace

std::optional<bool> SplitRules::Checked::lookup(const std::vector<std::uint8_t>& key) const {
  std::lock_guard guard(lock);
  auto it = results.find(key);
  if (it == results.end()) return std::nullopt;
  return it->second;
}

void SplitRules::Checked::set(std::vector<std::uint8_t> key, bool verdict) {
  std::lock_guard guard(lock);
  // The table is emptied as a whole once it holds more than kLimit entries. Lost verdicts are only
  // worked out again.
  if (results.size() > kLimit) results.clear();
  results[std::move(key)] = verdict;
}

std::size_t SplitRules::Checked::size() const {
  std::lock_guard guard(lock);
  return results.size();
}

SplitRules SplitRules::fromJson(std::optional<std::string_view> text) {
  auto rules = read(text);
  return rules ? std::move(*rules) : SplitRules();
}

// Absent or undecodable text gives empty rules, not an error. The error is kept for a refused
// number of ranges, tested before any requirement is compiled.
Result<SplitRules, std::string> SplitRules::read(std::optional<std::string_view> text) {
  SplitRules rules;
  if (!text) return rules;
  auto split = decode(*text);
  if (!split) return rules;
  if (auto refused = split_rules::ranges_refusal(split->ranges.size())) {
    return qv::unexpected(std::move(*refused));
  }
  for (auto& entry : split->apps) {
    if (entry.id.empty()) continue;
    App app{.requirement = std::nullopt, .team = std::move(entry.team)};
    if (entry.requirement) {
      auto compiled = netext::compile_requirement(*entry.requirement);
      // An app whose requirement does not compile is left out, rather than matched by the looser
      // signature check.
      if (!compiled) continue;
      app.requirement = std::move(*compiled);
    }
    // For a repeated id the last entry wins.
    rules.apps.insert_or_assign(std::move(entry.id), std::move(app));
  }
  for (const auto& domain : split->domains) {
    std::string stored = lower(domain);
    if (stored.starts_with("www.")) stored.erase(0, 4);
    rules.domains.push_back(std::move(stored));
  }
  for (const auto& range : split->ranges) {
    if (auto cidr = Cidr::from(trim(range, " \t"))) rules.ranges.push_back(std::move(*cidr));
  }
  return rules;
}

bool SplitRules::matches(const netext::FlowMetaData& metaData,
                         netext::CodeVerifier& verifier) const {
  std::string identifier = metaData.sourceAppSigningIdentifier;
  if (identifier.empty() || apps.empty()) return false;
  // "<10-character team>.<identifier>" names the chosen app of that team.
  if (!apps.contains(identifier) && identifier.find('.') == 10) {
    const std::string_view team = std::string_view(identifier).substr(0, 10);
    const bool team_known = std::ranges::any_of(
        apps, [&](const auto& item) { return item.second.team && *item.second.team == team; });
    // Eleven characters go, the team and its dot: "ABCDE12345.com.example.app" becomes
    // "com.example.app". With an unknown team the identifier stays whole.
    if (team_known) identifier.erase(0, 11);
  }
  const App* app = nullptr;
  Check check = Check::Signature;
  if (auto it = apps.find(identifier); it != apps.end()) {
    app = &it->second;
    check = app->requirement ? Check::Requirement : Check::Signature;
  } else {
    // A component inside a chosen app, signed by the same team.
    for (const auto& [key, candidate] : apps) {
      // The added dot keeps "com.example.apple" from counting as part of "com.example.app", while
      // "com.example.app.helper" does.
      if (candidate.team && identifier.starts_with(key + ".")) {
        app = &candidate;
        check = Check::Team;
        break;
      }
    }
  }
  if (!app || !metaData.sourceAppAuditToken) return false;
  // The verdict depends on both the process and the identifier, so both make up the key.
  std::vector<std::uint8_t> key = metaData.sourceAppAuditToken->bytes();
  key.insert(key.end(), identifier.begin(), identifier.end());
  if (auto verdict = checked->lookup(key)) return *verdict;
  const bool verdict = verify(*metaData.sourceAppAuditToken, *app, check, verifier);
  checked->set(std::move(key), verdict);
  return verdict;
}

// The identifier only selects the app; the verdict comes from the code behind the audit token.
// Check::Requirement may be passed only for an app that has a requirement, since it is
// dereferenced here.
bool SplitRules::verify(const netext::AuditToken& token, const App& app, Check check,
                        netext::CodeVerifier& verifier) const {
  auto code = verifier.guest(token);
  if (!code) return false;
  switch (check) {
    case Check::Requirement:
      return verifier.checkValidity(*code, &*app.requirement);
    case Check::Team: {
      auto team = verifier.teamIdentifier(*code);
      // The team must be present as well as equal, because two absent teams would compare equal.
      return team && team == app.team && verifier.checkValidity(*code, nullptr);
    }
    case Check::Signature:
      if (!verifier.checkValidity(*code, nullptr)) return false;
      return !app.team || verifier.teamIdentifier(*code) == app.team;
  }
  return false;
}

// "Mail.Example.com." becomes "mail.example.com" and matches "example.com" through the suffix
// ".example.com"; "badexample.com" does not.
bool SplitRules::matchesDomain(std::string_view host) const {
  const std::string name = lower(trim(host, "."));
  return std::ranges::any_of(domains, [&](const std::string& domain) {
    return name == domain || name.ends_with("." + domain);
  });
}

bool SplitRules::matchesAddress(std::string_view address) const {
  return std::ranges::any_of(ranges, [&](const Cidr& range) { return range.contains(address); });
}

}  // namespace qv::tunnel_extension
