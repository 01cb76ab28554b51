/*
 * Reads and writes the legacy preferences file as JSON and holds two small helpers, one naming
 * form factors and one shaping errors for the caller of a command. The Codec accepts an object or
 * a four-element array but writes only the object form. Saving goes through a temporary file and
 * reports errors as text, while loading falls back to default preferences on failure.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "qv/desktop_vpn/small_commands.hpp"

namespace qv::json {

template <>
struct Codec<desktop_vpn::Preferences> {
  static Result<desktop_vpn::Preferences> read(const Value& value) {
    desktop_vpn::Preferences preferences;
    if (value.kind() == Value::Kind::Array) return read_values(value);
    auto reader = RecordReader::open(value, "struct Preferences");
    if (!reader) return unexpected(std::move(reader.error()));
    reader->defaulted("favourites", preferences.favourites)
        .optional("language", preferences.language)
        .optional("location", preferences.location)
        .optional("theme", preferences.theme);
    if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
    return preferences;
  }

  // The four values in their order.
  static Result<desktop_vpn::Preferences> read_values(const Value& value) {
    // The order is favourites, language, location, theme, and the length must be exactly 4.
    // [["a"],null,"b",null] gives one favourite and the location "b", with language and theme
    // unset.
    const auto& items = value.as_array();
    if (items.size() != 4) {
      return unexpected(
          Error(fmt::format("invalid length {}, expected struct Preferences with 4 elements",
                            items.size()),
                value.position()));
    }
    desktop_vpn::Preferences preferences;
    auto favourites = json::read<std::vector<std::string>>(items[0]);
    if (!favourites) return unexpected(std::move(favourites.error()));
    preferences.favourites = std::move(*favourites);
    // The pointers follow the array order shifted by one: texts[0] is filled from items[1].
    // Reordering them would swap values without any error, since the three have the same type.
    std::optional<std::string>* texts[] = {&preferences.language, &preferences.location,
                                           &preferences.theme};
    for (std::size_t i = 0; i < 3; ++i) {
      // Null leaves the field unset; favourites has no such check and goes straight to the list
      // reader.
      if (items[i + 1].is_null()) continue;
      auto text = json::read<std::string>(items[i + 1]);
      if (!text) return unexpected(std::move(text.error()));
      *texts[i] = std::move(*text);
    }
    return preferences;
  }

  static Json write(const desktop_vpn::Preferences& preferences) {
    // Unset texts are written as null, so the four keys are present in each saved file.
    auto or_null = [](const std::optional<std::string>& text) {
      return text ? Json(*text) : Json();
    };
    Json out = Json::object();
    out["favourites"] = preferences.favourites;
    out["language"] = or_null(preferences.language);
    out["location"] = or_null(preferences.location);
    out["theme"] = or_null(preferences.theme);
    return out;
  }
};

}  // namespace qv::json

namespace qv::desktop_vpn {

std::string write_preferences(const Preferences& preferences) {
  return json::to_compact(preferences);
}

Result<Preferences, std::string> read_preferences(std::string_view text) {
  auto preferences = json::from_text<Preferences>(text);
  if (!preferences) return unexpected(preferences.error().text());
  return std::move(*preferences);
}

Result<void, std::string> save_preferences(const std::filesystem::path& folder,
                                           const Preferences& preferences) {
  const std::string text = write_preferences(preferences);
  const auto path = folder / std::string(kLegacyPreferencesFile);
  auto temporary = path;
  temporary.replace_extension("tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check so that an error while flushing the buffered text also shows up in
    // the stream state.
    out.close();
    if (!out) return unexpected(fmt::format("{}: {}", temporary.native(), ::strerror(errno)));
  }
  // The rename replaces the old file in one step within the same folder, so a reader finds either
  // the old or the new text and never a half-written one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return unexpected(fmt::format("{}: {}", path.native(), ::strerror(errno)));
  }
  return {};
}

// A missing folder, an unreadable file and text that does not parse all give default preferences,
// so a caller cannot tell them from a file that was never written.
Preferences legacy_preferences(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  std::ifstream in(*folder / std::string(kLegacyPreferencesFile), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto preferences = read_preferences(text.str());
  return preferences ? std::move(*preferences) : Preferences{};
}

// Values other than 1 and 2 count as a phone, so 0 and 7 both give "phone".
std::string_view form_factor_name(int form_factor) {
  if (form_factor == 1) return "tablet";
  if (form_factor == 2) return "desktop";
  return "phone";
}

namespace link {

// Gives an object with message and problem only for a Core error that carries a problem; anything
// else becomes a plain string. connect_failure_line relies on this difference.
json::Json into_invoke_error(const desktop_link::LinkError& error) {
  if (const auto* core = std::get_if<desktop_link::LinkError::Core>(&error.value())) {
    if (core->problem) {
      json::Json out = json::Json::object();
      out["message"] = core->message;
      out["problem"] = json::write(*core->problem);
      return out;
    }
  }
  return error.text();
}

}  // namespace link

}  // namespace qv::desktop_vpn
