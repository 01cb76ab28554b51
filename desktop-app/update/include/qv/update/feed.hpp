#pragma once

// The update feed's answer: {"version", "build", "url", "length", "sha256", "signature"} for the
// newest release, or 204 when nothing is newer than the asking bundle's build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::update {

struct FeedItem {
  std::string version;  // shown to the user (CFBundleShortVersionString)
  std::string build;    // the new bundle's CFBundleVersion, decimal
  std::string url;      // of the archive, https
  std::uint64_t length = 0;
  std::string sha256;     // lower-case hex of the archive
  std::string signature;  // base64 Ed25519 signature over the archive
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

// Reads a feed answer; the failure says which field is wrong.
Result<FeedItem, std::string> read_feed_item(std::string_view text);

// The feed's address for a bundle of `build`: the brand's update URL with "&build=<build>".
std::string feed_request_url(std::string_view updates_url, std::string_view build);

// Whether `candidate` is a greater decimal build number than `current`; false when either is
// not a plain decimal number.
bool is_newer_build(std::string_view candidate, std::string_view current);

}  // namespace qv::update
