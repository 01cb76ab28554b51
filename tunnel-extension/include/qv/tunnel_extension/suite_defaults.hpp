#pragma once

// The user defaults of one suite: text values by key in one root-only JSON file
// "<suite>.json" in a folder of the caller (the app group's container). A missing or
// unreadable file holds no values.
//
// Threads: each operation reads (and writes) the file anew; writes are atomic (a temporary
// file, synced, renamed). Concurrent writers: the last rename wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tunnel_extension {

class SuiteDefaults {
 public:
  // None when the suite name is not a plain file name (letters, digits, ".", "-", "_", not
  // starting with ".").
  static std::optional<SuiteDefaults> open(std::filesystem::path folder, std::string_view suite);

  std::optional<std::string> stringForKey(std::string_view key) const;

  // False when the file could not be written.
  bool setString(std::string_view key, std::string_view value) const;
  bool removeObjectForKey(std::string_view key) const;

 private:
  explicit SuiteDefaults(std::filesystem::path file) : file_(std::move(file)) {}

  std::filesystem::path file_;
};

}  // namespace qv::tunnel_extension
