#pragma once

// One update check: the feed is asked for anything newer than the running bundle; a newer
// release is downloaded into the update folder, checked (length, SHA-256, signature), unpacked
// and its Info.plist checked against the feed. A failed check discards the download.

#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/update/feed.hpp"
#include "qv/update/unpack.hpp"

namespace qv::update {

// The feed's answer: 204 (nothing newer) or 200 with a body.
struct FeedAnswer {
  int status = 0;
  std::string body;
};

// How a check reaches the network. Called on the checking thread.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<FeedAnswer, std::string> feed(const std::string& url) = 0;
  // Writes the archive at `url` to `file`; at most `limit` bytes are accepted.
  virtual Result<void, std::string> download(const std::string& url,
                                             const std::filesystem::path& file,
                                             std::uint64_t limit) = 0;
};

struct CheckSetup {
  std::string updates_url;  // the brand's update-check endpoint
  BundleInfo current;       // the running bundle's identifier and build
  std::string bundle_name;  // "QuorvelVPN.app"
  std::filesystem::path update_folder;
  std::vector<std::uint8_t> public_key;
};

struct UpToDate {};
struct FoundUpdate {
  FeedItem item;
  std::filesystem::path archive;    // the checked download
  std::filesystem::path extracted;  // the unpacked, checked bundle
};
using CheckOutcome = std::variant<UpToDate, FoundUpdate>;

inline constexpr std::string_view kArchiveName = "update.tar.gz";

Result<CheckOutcome, std::string> check_for_update(const CheckSetup& setup, Fetcher& fetcher);

}  // namespace qv::update
