/*
 * Finds desktop entries in the XDG data folders and turns them into a name, a path and an optional
 * icon as a data URL. The folder order set here carries through the whole file: it decides which
 * of two equally large theme icons wins and how apps with equal names are ordered. Folders and
 * entries that cannot be read are passed over without an error, and icons are loaded only after
 * the list is sorted.
 */
#include "qv/desktop_vpn/split_apps.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "qv/base/encoding.hpp"
#include "qv/base/utf8.hpp"

namespace qv::desktop_vpn::split {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngSignature = "\x89PNG";
constexpr int kLargestIcon = 256;

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// Gives the parsed file only when it has the .desktop extension, loads, and contains the desktop
// entry group; the key lookups below rely on that group.
std::optional<KeyFile> read_entry(const fs::path& path) {
  if (path.extension() != ".desktop") return std::nullopt;
  KeyFile file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_group(file.get(), G_KEY_FILE_DESKTOP_GROUP)) {
    return std::nullopt;
  }
  return file;
}

std::optional<std::string> entry_text(GKeyFile* file, const char* key, bool localized) {
  char* value = localized ? g_key_file_get_locale_string(file, G_KEY_FILE_DESKTOP_GROUP, key,
                                                         nullptr, nullptr)
                          : g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string text = value;
  // GLib hands over ownership of the string, so it is copied first and then freed.
  g_free(value);
  return text;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    const auto sequence = base::next_utf8_sequence(bytes);
    text += sequence.well_formed ? bytes.substr(0, sequence.length) : "\xEF\xBF\xBD";
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

// The file name without its last extension; a name whose only dot leads stays whole.
std::string stem_name(const std::string& path) {
  // For example "/a/org.demo.desktop" gives "org.demo", and ".desktop" stays as it is.
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return path;
  if (name == "..") return name;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> png_data_url(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Decides by content, not by extension, so an SVG or an empty file yields no icon.
  if (!bytes.starts_with(kPngSignature)) return std::nullopt;
  return "data:image/png;base64," + base::base64_encode(std::string_view(bytes));
}

// The largest "<N>x<N>" PNG of the hicolor theme up to 256 px, over every data folder.
std::optional<fs::path> themed_png(const std::string& icon) {
  std::optional<fs::path> best;
  int best_size = 0;
  for (const auto& folder : data_folders()) {
    std::error_code error;
    // With the error code overloads a missing theme folder ends this loop instead of throwing, and
    // the next data folder gets its turn.
    for (fs::directory_iterator it(folder / "icons" / "hicolor", error), end; !error && it != end;
         it.increment(error)) {
      const std::string size_name = it->path().filename().string();
      int width = 0;
      int height = 0;
      char tail = 0;
      // The trailing %c catches extra text: "48x48" converts two values and passes, "48x48@2"
      // converts three and is skipped, and "scalable" converts none. Since best_size starts at 0,
      // zero and negative sizes drop out too. Asking for strictly more than the best keeps the
      // earlier folder's icon on equal sizes.
      if (std::sscanf(size_name.c_str(), "%dx%d%c", &width, &height, &tail) != 2 ||
          width != height || width > kLargestIcon || width <= best_size) {
        continue;
      }
      const auto candidate = it->path() / "apps" / (icon + ".png");
      std::error_code missing;
      if (fs::is_regular_file(candidate, missing)) {
        best = candidate;
        best_size = width;
      }
    }
  }
  return best;
}

std::vector<fs::path> split_folders(const char* value, std::string_view fallback) {
  // An empty variable counts as unset and takes the fallback.
  const std::string list = value && *value ? value : std::string(fallback);
  std::vector<fs::path> folders;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    // Empty parts are dropped, so "/a::/b:" gives just "/a" and "/b".
    if (end > start) folders.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::string lower_case(const std::string& name) {
  char* lowered = g_utf8_strdown(name.c_str(), static_cast<gssize>(name.size()));
  std::string text = lowered ? lowered : name;
  g_free(lowered);
  return text;
}

}  // namespace

json::Json to_json(const AppDetails& details) {
  json::Json object = json::Json::object();
  object["name"] = details.name;
  object["path"] = details.path;
  object["icon"] = details.icon ? json::Json(*details.icon) : json::Json();
  return object;
}

json::Json to_json(const std::vector<AppDetails>& list) {
  json::Json array = json::Json::array();
  for (const auto& details : list) array.push_back(to_json(details));
  return array;
}

// The user's own data folder comes first, then the system ones in their listed order.
std::vector<fs::path> data_folders() {
  std::vector<fs::path> folders;
  if (const char* home_data = std::getenv("XDG_DATA_HOME"); home_data && *home_data) {
    folders.emplace_back(home_data);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(fs::path(home) / ".local" / "share");
  }
  for (auto& folder : split_folders(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) {
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::vector<fs::path> application_folders() {
  auto folders = data_folders();
  for (auto& folder : folders) folder /= "applications";
  return folders;
}

// The identifier is the file name with its extension, given only for a file that reads as a
// desktop entry.
std::optional<std::string> bundle_identifier(const fs::path& path) {
  if (!read_entry(path)) return std::nullopt;
  return path.filename().string();
}

AppDetails app_details(const std::string& path, bool with_icon) {
  // The stem serves as the name until the entry supplies a localized one that is not empty.
  AppDetails details{stem_name(path), path, std::nullopt};
  if (auto entry = read_entry(path)) {
    if (auto name = entry_text(entry->get(), G_KEY_FILE_DESKTOP_KEY_NAME, true);
        name && !name->empty()) {
      details.name = std::move(*name);
    }
  }
  if (with_icon) details.icon = app_icon(path);
  return details;
}

std::optional<std::string> app_icon(const fs::path& path) {
  auto entry = read_entry(path);
  if (!entry) return std::nullopt;
  auto icon = entry_text(entry->get(), G_KEY_FILE_DESKTOP_KEY_ICON, false);
  if (!icon || icon->empty()) return std::nullopt;
  const fs::path named(*icon);
  if (named.is_absolute()) return png_data_url(named);
  // A relative path with a slash is refused, so the theme lookup joins a plain file name to its
  // apps folder.
  if (icon->find('/') != std::string::npos) return std::nullopt;
  auto themed = themed_png(*icon);
  if (!themed) return std::nullopt;
  return png_data_url(*themed);
}

std::vector<AppDetails> installed_apps(const std::vector<fs::path>& folders) {
  std::vector<AppDetails> list;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      if (path.extension() != ".desktop") continue;
      if (bundle_identifier(path) == kOwnDesktopId) continue;
      std::string text = lossy_utf8(path.native());
      // Compares whole paths: a folder listed twice adds its apps once, while entries with the
      // same file name in different folders both stay.
      if (!seen.insert(text).second) continue;
      list.push_back(app_details(text, false));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(lower_case(list[i].name), i);
  // The scan index breaks ties, so equal names keep the scan order.
  std::sort(keys.begin(), keys.end());
  std::vector<AppDetails> sorted;
  sorted.reserve(list.size());
  // Each index occurs once in the keys, so no element is moved from twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(list[index]));
  for (auto& details : sorted) details.icon = app_icon(details.path);
  return sorted;
}

}  // namespace qv::desktop_vpn::split
