#pragma once

#include <string>
#include <string_view>

namespace qv::brand {

// The product texts and service endpoints, fixed at compile time. There is exactly one
// instance per build (`kBrand`); nothing is read from a file.
struct Brand {
  std::string_view name;
  std::string_view short_name;
  std::string_view folder_name;
  std::string_view service_name;
  std::string_view service_display_name;
  std::string_view service_description;
  // The background service's local socket (a Unix socket path on this platform).
  std::string_view pipe_path;
  std::string_view store_name;
  // Scheme and host of the VPN API, no trailing slash.
  std::string_view vpn_api_url;
  // Scheme and host of the website, no trailing slash.
  std::string_view website_url;
  // The registrable domain of the website's host.
  std::string_view website_domain;
  std::string_view url_scheme;
  std::string_view token_item;
  std::string_view desktop_name;
  // The update-check endpoint.
  std::string_view updates_url;
  std::string_view publisher;

  // The User-Agent header every HTTP client sends: `name` without blanks, then the build's
  // version and platform, e.g. "QuorvelVPN/2.0.4 (macOS)".
  std::string user_agent() const;
};

// The version and platform texts of the user agent.
inline constexpr std::string_view kVersion = "2.0.4";
inline constexpr std::string_view kPlatform = "macOS";

inline constexpr Brand kBrand{
    .name = "Quorvel VPN",
    .short_name = "Quorvel",
    .folder_name = "Quorvel",
    .service_name = "QuorvelService",
    .service_display_name = "Quorvel VPN Service",
    .service_description = "Runs Quorvel VPN connections and their network protection.",
    .pipe_path = "/run/quorvel/QuorvelService",
    .store_name = "Quorvel",
    .vpn_api_url = "https://api.quorvel.com",
    .website_url = "https://www.quorvel.com",
    .website_domain = "quorvel.com",
    .url_scheme = "vpnapp",
    .token_item = "QuorvelVPN/user_auth_token",
    .desktop_name = "Quorvel Desktop",
    .updates_url = "https://updates.quorvel.com/api/latest?product=quorvel",
    .publisher = "Quorvel Ltd",
};

}  // namespace qv::brand
