/*
 * Parses and compares semantic versions at compile time or run time without allocating.
 * parse_semver() cuts the build part off the end, then the pre-release, checks both with
 * identifiers(), and reads the three numbers left with number(). Any breach of the grammar gives
 * nullopt, never a partly filled version.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::app_config {

// The two views point into the parsed text, which must outlive the version. Equality compares the
// build part too.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;
  std::string_view build;

  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};

namespace detail {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ident(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric core part: digits, no leading zero, no overflow.
constexpr std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Checked before the multiplication: a value of at most 1844674407370955160 times ten plus 9
    // is 18446744073709551609, which still fits.
    if (!is_digit(c) || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Dot-separated non-empty identifiers; numeric ones of a pre-release have no leading zero.
constexpr bool identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_ident(c)) return false;
      numeric = numeric && is_digit(c);
    }
    if (pre_release && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot the text is now empty, so the next round finds an empty part and
    // refuses it.
    text.remove_prefix(dot + 1);
  }
}

}  // namespace detail

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-pre-release][+build].
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // Cut first, because a build part may itself contain '-', as in "1.0.0+a-b".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!detail::identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto minus = text.find('-'); minus != std::string_view::npos) {
    version.pre_release = text.substr(minus + 1);
    if (!detail::identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, minus);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = detail::number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

}  // namespace qv::app_config
