/*
 * Supplies the words of the tray menu in the user's language. Fixed labels come from compile-time
 * tables chosen by the language's primary subtag, while place names and section titles are looked
 * up in JSON documents built into the program. Those documents are parsed once, on first use, into
 * a table that lookup walks by key path. menu_text tries the wanted language, then English, then
 * the caller's fallback, and the city, country and continent labels are built on it.
 */
#include "qv/desktop_menu/tray_texts.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "qv/json/value.hpp"

namespace qv::desktop_menu {
namespace {

// Each row holds an id, a continent, a city and a country. The English names are also the keys
// into the places documents and the last fallback, so changing a spelling here loses its
// translation. An id need not resemble its city: "canada" is shown as Beauharnois. The continent
// must equal an entry of kContinents exactly, or location_items leaves the row out of the submenu.
constexpr std::array<CatalogLocation, 20> kCatalog = {{
    {"paris", "Europe", "Paris", "France"},
    {"gravelinnes", "Europe", "Gravelines", "France"},
    {"spain", "Europe", "Madrid", "Spain"},
    {"milan", "Europe", "Milan", "Italy"},
    {"limburg", "Europe", "Limburg", "Germany"},
    {"amsterdam", "Europe", "Amsterdam", "Netherlands"},
    {"switzerland", "Europe", "Geneva", "Switzerland"},
    {"london", "Europe", "London", "United Kingdom"},
    {"dublin", "Europe", "Dublin", "Ireland"},
    {"canada", "North America", "Beauharnois", "Canada"},
    {"los_angeles", "North America", "Los Angeles", "United States"},
    {"miami", "North America", "Miami", "United States"},
    {"new_york", "North America", "New York", "United States"},
    {"palo_alto", "North America", "Palo Alto", "United States"},
    {"hongkong", "Asia Pacific", "Hong Kong", "Hong Kong"},
    {"mumbai", "Asia Pacific", "Mumbai", "India"},
    {"osaka", "Asia Pacific", "Osaka", "Japan"},
    {"singapore", "Asia Pacific", "Singapore", "Singapore"},
    {"sydney", "Asia Pacific", "Sydney", "Australia"},
    {"dubai", "Middle East", "Dubai", "United Arab Emirates"},
}};

// The values are positional, so each language table must keep this order; two swapped texts would
// still compile and show under the wrong item.
constexpr MenuLabels kEnglish = {"Connected",
                                 "Connecting…",
                                 "Reconnecting…",
                                 "Disconnected",
                                 "Disconnecting…",
                                 "Internet blocked by the kill switch",
                                 "Connect",
                                 "Disconnect",
                                 "Location",
                                 "All locations",
                                 "Open",
                                 "Settings…",
                                 "Check for Updates…",
                                 "Quit"};
constexpr MenuLabels kFrench = {"Connecté",
                                "Connexion…",
                                "Reconnexion…",
                                "Déconnecté",
                                "Déconnexion…",
                                "Internet bloqué par le kill switch",
                                "Se connecter",
                                "Se déconnecter",
                                "Emplacement",
                                "Tous les emplacements",
                                "Ouvrir",
                                "Réglages…",
                                "Vérifier les mises à jour…",
                                "Quitter"};
constexpr MenuLabels kGerman = {"Verbunden",
                                "Verbinde…",
                                "Neu verbinden…",
                                "Getrennt",
                                "Trenne…",
                                "Internet vom Kill Switch blockiert",
                                "Verbinden",
                                "Trennen",
                                "Standort",
                                "Alle Standorte",
                                "Öffnen",
                                "Einstellungen…",
                                "Nach Updates suchen…",
                                "Beenden"};
constexpr MenuLabels kJapanese = {"接続済み",     "接続中…",
                                  "再接続中…",    "未接続",
                                  "切断中…",      "キルスイッチがインターネットをブロック中",
                                  "接続",         "切断",
                                  "ロケーション", "すべてのロケーション",
                                  "開く",         "設定…",
                                  "更新を確認…",  "終了"};

// The front-end's own locale documents, embedded at build time.
struct EmbeddedDocuments {
  std::string_view language;
  std::string_view places;
  std::string_view connection;
};
// The rows come from the included file and must follow the field order above: language, places,
// connection.
constexpr EmbeddedDocuments kEmbedded[] = {
#include "menu_documents.inc"
};

// The front-end has no security-features texts for the menu's item yet; these are the menu's.
constexpr EmbeddedDocuments kSecurityFeatures[] = {
    {"en", R"({"killSwitch":"Kill Switch"})", {}},
    {"fr", R"({"killSwitch":"Interrupteur d'urgence"})", {}},
    {"de", R"({"killSwitch":"Not-Aus"})", {}},
    {"ja", R"({"killSwitch":"Kill Switch"})", {}},
};

// The parsed form of one language's documents. It owns its values, unlike the views above.
struct LanguageTexts {
  std::string language;
  json::Value places;
  json::Value connection;
  json::Value security;
};

// The text is part of the program, so a parse error can't be mended at run time: it is printed and
// the process ends, rather than running with missing labels.
json::Value parse_built_in(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    std::fprintf(stderr, "the built-in texts are JSON: %s\n", value.error().text().c_str());
    std::abort();
  }
  return std::move(*value);
}

// A function-local static, so the parsing happens once even when several threads ask first at the
// same time. The table isn't changed afterwards, and references into it stay valid until the
// program exits.
const std::vector<LanguageTexts>& texts() {
  static const std::vector<LanguageTexts> table = [] {
    std::vector<LanguageTexts> out;
    for (const auto& embedded : kEmbedded) {
      // Security texts start as an empty object. A language without a row in kSecurityFeatures
      // then finds no key there, and menu_text goes on to English.
      LanguageTexts entry{std::string(embedded.language), parse_built_in(embedded.places),
                          parse_built_in(embedded.connection), json::Value::object({})};
      // Only languages in kEmbedded get an entry, so a security row for another language would go
      // unused.
      for (const auto& security : kSecurityFeatures) {
        if (security.language == embedded.language) {
          // These rows reuse EmbeddedDocuments and carry their JSON in the places field; their
          // connection field stays empty and is not parsed.
          entry.security = parse_built_in(security.places);
        }
      }
      out.push_back(std::move(entry));
    }
    return out;
  }();
  return table;
}

// Returns null both for a missing key and for a value that isn't an object, so a path that runs
// through a string simply ends. The pointer refers into the object passed in and lives as long as
// it does.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind() != json::Value::Kind::Object) return nullptr;
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Walks one document key by key: {"cities", "Paris"} goes from the root to its "cities" object and
// then to the text. Expects a bare primary subtag, since the language is compared exactly. A path
// that ends on anything but a string counts as not found.
std::optional<std::string> lookup(std::string_view language, MenuDocument document,
                                  std::initializer_list<std::string_view> path) {
  for (const auto& entry : texts()) {
    if (entry.language != language) continue;
    const json::Value* at = document == MenuDocument::Places       ? &entry.places
                            : document == MenuDocument::Connection ? &entry.connection
                                                                   : &entry.security;
    for (auto key : path) {
      at = member(*at, key);
      if (at == nullptr) return std::nullopt;
    }
    if (at->kind() != json::Value::Kind::String) return std::nullopt;
    return at->as_string();
  }
  return std::nullopt;
}

}  // namespace

std::span<const CatalogLocation> location_catalog() {
  return kCatalog;
}

// The pointer refers to the static table, so callers may keep it. Null means the id is unknown.
const CatalogLocation* find_location(std::string_view id) {
  for (const auto& location : kCatalog) {
    if (location.id == id) return &location;
  }
  return nullptr;
}

// "fr-CA" gives "fr". Without a hyphen find returns npos and the whole text is kept, so "de" stays
// "de". The result is a view into the argument and must not outlive it.
std::string_view primary_subtag(std::string_view language) {
  return language.substr(0, language.find('-'));
}

// The match is case-sensitive, and a language without a table gets the English labels. The
// reference is to static data.
const MenuLabels& menu_labels(std::string_view language) {
  const auto primary = primary_subtag(language);
  if (primary == "fr") return kFrench;
  if (primary == "de") return kGerman;
  if (primary == "ja") return kJapanese;
  return kEnglish;
}

// The fallback is a plain text, not a key. Callers pass the English name when they have one, so a
// place missing from both documents still gets a readable label.
std::string menu_text(std::string_view language, MenuDocument document,
                      std::initializer_list<std::string_view> path, std::string_view fallback) {
  if (auto text = lookup(primary_subtag(language), document, path)) return std::move(*text);
  if (auto text = lookup("en", document, path)) return std::move(*text);
  return std::string(fallback);
}

std::string city_label(std::string_view language, std::string_view id) {
  const auto* location = find_location(id);
  // An unknown id serves as both key and fallback, so it appears unchanged in the menu.
  const auto city = location != nullptr ? location->city : id;
  return menu_text(language, MenuDocument::Places, {"cities", city}, city);
}

// For "los_angeles" this gives "Los Angeles, United States" when the documents hold no other
// names. City and country are looked up separately, so one can be translated while the other falls
// back.
std::string full_label(std::string_view language, std::string_view id) {
  const auto* location = find_location(id);
  const auto country = location != nullptr ? location->country : std::string_view();
  return fmt::format("{}, {}", city_label(language, id),
                     menu_text(language, MenuDocument::Places, {"countries", country}, country));
}

std::string continent_label(std::string_view language, std::string_view continent) {
  return menu_text(language, MenuDocument::Places, {"continents", continent}, continent);
}

// French sets a space before the colon as well; the other languages only have one after it.
std::string_view status_separator(std::string_view language) {
  return primary_subtag(language) == "fr" ? " : " : ": ";
}

}  // namespace qv::desktop_menu
