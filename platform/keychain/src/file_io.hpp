#pragma once

// File access shared by the keychains: descriptors that close themselves, errno as a status,
// and the one way of writing a file.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "qv/base/secure_buffer.hpp"
#include "qv/base/unique_fd.hpp"
#include "qv/keychain/keychain.hpp"

namespace qv::keychain {

using Descriptor = base::UniqueFd;

// The errno of the call that just failed (EIO when it left none).
inline Status last_error() {
  return errno != 0 ? errno : EIO;
}

// The whole content of an open file of this user, at most `max_bytes`; kBadItem for a file of
// another user, a file that is not a regular one, a larger one or one that shrinks while read.
// A file others may read is made 0600 first.
Result<base::SecureBuffer, Status> read_private(int fd, std::size_t max_bytes);

// Writes `bytes` as `target`: a 0600 temporary beside it, synced, renamed over it and the
// rename synced, so a reader sees the old file or the new one, never a mix, and a failed write
// leaves the old file in place. kSuccess or the errno of the failing step.
Status write_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Makes a rename or unlink in the folder durable: kSuccess or an errno.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace qv::keychain
