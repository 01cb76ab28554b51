#pragma once

// The service's stored configuration: one root-only JSON file in the state folder (0700),
// written compact to a temporary file beside it (0600) and renamed into place.
//
// Not thread-safe; the service uses it from its own thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/netext/configuration.hpp"

namespace qv::netext {

class ConfigurationStore {
 public:
  static constexpr const char* kFileName = "vpn-configuration.json";
  // The split proxy's configuration beside it.
  static constexpr const char* kSplitProxyFileName = "split-proxy-configuration.json";
  // The longest stored form; a larger configuration is refused and nothing is saved.
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  // Makes the state folder a private folder (0700, no symbolic link on its path; fails when
  // it cannot); reads the stored file. A file that cannot be read (broken, too large, a link,
  // another user's) is kept as an error (see `load`), not a failure of `open`.
  static Result<ConfigurationStore, std::string> open(const std::filesystem::path& state_dir,
                                                      const char* file_name = kFileName);

  // None when nothing is stored; the error when the stored file is broken.
  Result<std::optional<TunnelConfiguration>, std::string> load() const;
  bool has_configuration() const { return state_.has_value() && state_->has_value(); }

  Result<void, std::string> save(const TunnelConfiguration& configuration);
  Result<void, std::string> remove();

 private:
  explicit ConfigurationStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::filesystem::path file_;
  // What the file holds: nothing, a configuration, or why it cannot be read.
  Result<std::optional<TunnelConfiguration>, std::string> state_{std::nullopt};
};

}  // namespace qv::netext
