/*
 * Chooses the app's language and keeps the one in use. A chosen language wins, then the system's
 * if it is supported, then English. The current language is separate shared state that callers set
 * and read under a mutex.
 */
#include "qv/desktop_shell/language.hpp"

#include <array>
#include <mutex>

#include "qv/desktop_native/native.hpp"

namespace qv::desktop_shell {
namespace {

constexpr std::array<std::string_view, 4> kSupported = {"en", "fr", "de", "ja"};

std::mutex current_mutex;
std::string current;

}  // namespace

// Reduces a tag to its lower-case part before the first hyphen or underscore: "fr-CA" gives "fr",
// "DE_at" gives "de", and "es-ES" gives nothing. A tag without a separator is compared whole.
std::optional<std::string> supported_system_language(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  auto code = tag->substr(0, tag->find_first_of("-_"));
  std::string lower;
  for (char c : code) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (auto supported : kSupported) {
    if (lower == supported) return lower;
  }
  return std::nullopt;
}

std::optional<std::string> system_language(std::optional<std::string> chosen) {
  // A chosen language is returned as it is, without a check against kSupported.
  if (chosen) return chosen;
  return supported_system_language(desktop_native::preferred_language());
}

std::string app_language(std::optional<std::string> chosen) {
  return system_language(std::move(chosen)).value_or("en");
}

std::string_view check_for_updates_title(std::string_view language) {
  if (language == "fr") return "Vérifier les mises à jour…";
  if (language == "de") return "Nach Updates suchen…";
  if (language == "ja") return "更新を確認…";
  return "Check for Updates…";
}

void set_current_language(std::string_view language) {
  std::lock_guard lock(current_mutex);
  current.assign(language);
}

std::string current_language() {
  std::lock_guard lock(current_mutex);
  // Returns a copy, made while the lock is held, so a later change can't touch it.
  return current;
}

}  // namespace qv::desktop_shell
