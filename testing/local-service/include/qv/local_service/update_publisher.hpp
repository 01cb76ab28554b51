#pragma once

// The local service's published update: a bundle folder packed as a tar.gz and signed with
// the build's release key (Ed25519), offered at "/api/latest?product=quorvel" on the update
// host to bundles of an older build, and served at "/files/<build>.tar.gz".

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "qv/base/result.hpp"

namespace qv::local_service {

inline constexpr std::string_view kUpdateHost = "updates.quorvel.com";

struct PublishedUpdate {
  std::string version;                  // shown to the user
  std::string build;                    // the bundle's CFBundleVersion
  std::filesystem::path bundle_folder;  // "<name>.app", packed under its own name
};

struct UpdateAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
};

class UpdatePublisher {
 public:
  // `signing_key`: the release key's private half, base64 of its 32 raw bytes; none: nothing
  // can be published.
  explicit UpdatePublisher(std::optional<std::string> signing_key)
      : signing_key_(std::move(signing_key)) {}

  Result<void, std::string> publish(const PublishedUpdate& update);
  // The feed's body for the published update (none before one was published).
  std::optional<std::string> feed() const;
  // The archive's bytes ("" before one was published).
  std::string archive() const;

  // Whether this request is the updates host's; then answer() says what it gets.
  static bool serves(std::string_view host);
  UpdateAnswer answer(const std::string& method, const std::string& path,
                      const std::string& build_asked) const;

 private:
  std::optional<std::string> signing_key_;
  mutable std::mutex mutex_;
  std::optional<PublishedUpdate> published_;
  std::string archive_;
  std::string feed_;
};

}  // namespace qv::local_service
