#pragma once

// The resolver file (resolv.conf) while the tunnel has DNS servers: rewritten with the
// tunnel's name servers and restored to its exact earlier text afterwards. Written in place,
// never replaced by rename: under `ip netns exec` the file is a bind mount.
//
// Not thread-safe; the tunnel network calls it one operation at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::netext::network {

// The file's text for these servers: a comment line, then one "nameserver" line each.
std::string resolver_text(const std::vector<std::string>& servers);

// Puts back a file's earlier text, or removes it when there was none.
Result<void, std::string> restore_resolver(const std::filesystem::path& path,
                                           const std::optional<std::string>& original);

class ResolverFile {
 public:
  // An empty path: DNS is left alone and every operation does nothing.
  explicit ResolverFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes the servers' text; the first call keeps the file's text (or its absence) for
  // restore().
  Result<void, std::string> use(const std::vector<std::string>& servers);

  // The text use() keeps for restore (none: no file), read now when nothing is kept yet.
  // Recorded before use() writes, so that a later process can restore it.
  Result<std::optional<std::string>, std::string> keep_original();

  const std::filesystem::path& path() const { return path_; }

  // Puts back what use() found; nothing when use() has not written since the last restore.
  Result<void, std::string> restore();

 private:
  std::filesystem::path path_;
  // Outer: whether the original is kept; inner: its text, or none when there was no file.
  std::optional<std::optional<std::string>> original_;
};

}  // namespace qv::netext::network
