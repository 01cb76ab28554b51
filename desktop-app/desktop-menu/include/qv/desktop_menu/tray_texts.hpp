#pragma once

// The menu bar's texts: the 20 locations it offers, its compiled labels in four languages and
// the front-end's locale documents it shares with the page (places, connection, security
// features). Every lookup falls back to English, then to the caller's default.

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop_menu {

struct CatalogLocation {
  std::string_view id;
  std::string_view continent;
  std::string_view city;
  std::string_view country;
};

// The continents in the order the menu shows them.
inline constexpr std::array<std::string_view, 4> kContinents = {"Europe", "North America",
                                                                "Asia Pacific", "Middle East"};

// The locations in the menu's order.
std::span<const CatalogLocation> location_catalog();
// The catalogue entry whose id equals `id` exactly; null when the id is not known.
const CatalogLocation* find_location(std::string_view id);
inline bool known_location(std::string_view id) {
  return find_location(id) != nullptr;
}

struct MenuLabels {
  std::string_view connected;
  std::string_view connecting;
  std::string_view reconnecting;
  std::string_view disconnected;
  std::string_view disconnecting;
  std::string_view blocked;
  std::string_view connect;
  std::string_view disconnect;
  std::string_view location;
  std::string_view all_locations;
  std::string_view open;
  std::string_view settings;
  std::string_view check_for_updates;
  std::string_view quit;
};

// The text before the first "-" of a language tag.
std::string_view primary_subtag(std::string_view language);
// "fr", "de" and "ja" pick their own labels; anything else English.
const MenuLabels& menu_labels(std::string_view language);

enum class MenuDocument { Places, Connection, SecurityFeatures };

// The string at `path` in the language's document, else in English, else `fallback`.
std::string menu_text(std::string_view language, MenuDocument document,
                      std::initializer_list<std::string_view> path, std::string_view fallback);

// The city's name of a location id (an unknown id is its own key).
std::string city_label(std::string_view language, std::string_view id);
// "{city}, {country}".
std::string full_label(std::string_view language, std::string_view id);
std::string continent_label(std::string_view language, std::string_view continent);
// " : " in French, ": " otherwise.
std::string_view status_separator(std::string_view language);

}  // namespace qv::desktop_menu
