/*
 * Reads and judges the feed's answer and builds the request for it. `read_feed_item` lets the
 * record reader settle which fields exist and their types, then `problem` judges the values. Both
 * the feed reading and the build comparison rest on `is_decimal`.
 */
#include "qv/update/feed.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "qv/json/codec.hpp"

namespace qv::update {
namespace {

// 2^31 = 2,147,483,648 bytes, itself still allowed. The accepted length later serves as the
// download's limit.
constexpr std::uint64_t kLargestArchive = std::uint64_t{1} << 31;

// At most 18 digits, so the largest value, 999,999,999,999,999,999, fits 64 bits and `std::stoull`
// in `is_newer_build` cannot overflow.
bool is_decimal(std::string_view text) {
  return !text.empty() && text.size() <= 18 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// True for an empty text as well; the caller checks the length of 64 first.
bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allowed_archive_url(std::string_view url) {
  // 8 is the length of the prefix, so something must follow it.
  return url.starts_with("https://") && url.size() > 8;
}

// What makes a read item unusable, if anything.
std::optional<std::string> problem(const FeedItem& item) {
  if (item.version.empty()) return "an empty version";
  if (!is_decimal(item.build)) return "the build is not a number: " + item.build;
  if (!allowed_archive_url(item.url)) return "not an https address: " + item.url;
  if (item.length == 0 || item.length > kLargestArchive)
    return "an archive length of " + std::to_string(item.length);
  if (item.sha256.size() != 64 || !is_lower_hex(item.sha256))
    return "the sha256 is not 64 hex digits";
  if (item.signature.empty()) return "no signature";
  return std::nullopt;
}

}  // namespace

Result<FeedItem, std::string> read_feed_item(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return unexpected("the feed: " + parsed.error().text());
  FeedItem item;
  auto reader = json::RecordReader::open(*parsed, "struct FeedItem");
  if (!reader) return unexpected("the feed: " + reader.error().text());
  auto read = reader->required("version", item.version)
                  .required("build", item.build)
                  .required("url", item.url)
                  .required("length", item.length)
                  .required("sha256", item.sha256)
                  .required("signature", item.signature)
                  .finish();
  if (!read) return unexpected("the feed: " + read.error().text());
  if (auto wrong = problem(item)) return unexpected("the feed: " + *wrong);
  return item;
}

std::string feed_request_url(std::string_view updates_url, std::string_view build) {
  std::string url(updates_url);
  // Build 42 is added as "&build=42" to a URL that already has a query and as "?build=42" to one
  // without.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "build=";
  for (char c : build) {
    // Other characters are dropped instead of escaped, so "1.2 &x" is sent as "1.2x" and cannot
    // add a parameter of its own.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') url += c;
  }
  return url;
}

bool is_newer_build(std::string_view candidate, std::string_view current) {
  if (!is_decimal(candidate) || !is_decimal(current)) return false;
  // Compared as numbers: 100 is newer than 99, though it sorts before it as text, and "007" equals
  // "7".
  return std::stoull(std::string(candidate)) > std::stoull(std::string(current));
}

}  // namespace qv::update
