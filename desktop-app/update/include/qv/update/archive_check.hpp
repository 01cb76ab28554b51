#pragma once

// The checks a downloaded archive passes before anything of it is unpacked: its length, its
// SHA-256 and an Ed25519 signature over its bytes by the release key.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::update {

// The release key: 32 raw Ed25519 public-key bytes, given as base64 (the build setting
// QV_UPDATE_PUBLIC_KEY). Fails when it is not exactly that.
Result<std::vector<std::uint8_t>, std::string> read_public_key(std::string_view base64);

struct ArchiveExpectation {
  std::uint64_t length = 0;
  std::string sha256;     // lower-case hex
  std::string signature;  // base64
  friend bool operator==(const ArchiveExpectation&, const ArchiveExpectation&) = default;
};

// Fails with what did not match: "length", "sha256" or "signature" in the text.
Result<void, std::string> check_archive(const std::filesystem::path& archive,
                                        const ArchiveExpectation& expected,
                                        std::span<const std::uint8_t> public_key);

}  // namespace qv::update
