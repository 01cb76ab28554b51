/*
 * Moves length-prefixed messages over file descriptors with calls that carry on after partial
 * transfers and interruptions. Reading takes the 4-byte header first, then the body, and tells a
 * clean end between messages from a cut or a failure. A message over the limit is left unread
 * after its header, so another read would take its body for a header.
 */
#include "native_messaging.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qv::browser_extension_host {
namespace {

// Reads exactly `size` bytes: the count read before the stream ended or failed otherwise.
std::size_t read_exactly(int fd, char* into, std::size_t size, bool& failed) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, into + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Zero is the end of the stream, not a failure; the short count alone tells the caller.
      failed = got < 0;
      break;
    }
  }
  return done;
}

}  // namespace

Frame read_frame(int fd) {
  std::uint32_t length = 0;
  bool failed = false;
  const auto header = read_exactly(fd, reinterpret_cast<char*>(&length), sizeof(length), failed);
  if (failed) return {.end = FrameEnd::failed};
  if (header == 0) return {.end = FrameEnd::closed};
  if (header < sizeof(length)) return {.end = FrameEnd::cut_short};
  // Checked before the buffer is allocated; exactly 1048576 bytes still pass.
  if (length > kMaxMessage) return {.end = FrameEnd::too_long};
  std::string message(length, '\0');
  if (read_exactly(fd, message.data(), length, failed) < length) {
    return {.end = failed ? FrameEnd::failed : FrameEnd::cut_short};
  }
  return {.message = std::move(message)};
}

bool write_frame(int fd, std::string_view message) {
  const auto length = static_cast<std::uint32_t>(message.size());
  std::string out(sizeof(length), '\0');
  std::memcpy(out.data(), &length, sizeof(length));
  out.append(message);
  std::string_view left = out;
  while (!left.empty()) {
    const ssize_t sent = ::write(fd, left.data(), left.size());
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace qv::browser_extension_host
