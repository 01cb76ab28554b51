#pragma once

// The framing of a browser's native messaging: each message is its length as 4 bytes in the
// host's byte order, then that many bytes of UTF-8 JSON.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::browser_extension_host {

// The longest message the host reads; a longer one ends the host.
inline constexpr std::size_t kMaxMessage = std::size_t{1} << 20;

enum class FrameEnd { closed, cut_short, too_long, failed };

// Reads one message from `fd`, blocking: its bytes, or why the stream ended.
struct Frame {
  std::optional<std::string> message{};
  FrameEnd end = FrameEnd::closed;
};
Frame read_frame(int fd);

// Writes one message to `fd`; false when the stream is gone.
bool write_frame(int fd, std::string_view message);

}  // namespace qv::browser_extension_host
