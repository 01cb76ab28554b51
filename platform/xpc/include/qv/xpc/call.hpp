#pragma once

// One call per connection over a local stream socket. The caller sends a kind byte, the body's
// length as 4 bytes big-endian and the body (UTF-8 JSON, at most kMaxBody bytes); the service
// answers 0 for a null reply, or 1, a length and a body the same way, and closes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/xpc/peer_policy.hpp"

namespace qv::xpc {

inline constexpr std::size_t kMaxBody = std::size_t{1} << 20;
inline constexpr std::uint8_t kNullReply = 0;
inline constexpr std::uint8_t kBodyReply = 1;

// The header of a call or a reply body: the leading byte and the length.
std::string frame_header(std::uint8_t lead, std::size_t length);
// The length of a 4-byte big-endian length field.
std::uint32_t read_length(const unsigned char* field);

struct CallOptions {
  std::filesystem::path socket_path{};
  // Whom the client trusts as the service; checked before anything is sent.
  PeerPolicy service{};
  // Longest wait for the whole call, connecting included.
  std::chrono::milliseconds timeout{15000};
};

// Makes one call and waits for its reply: the body, or nothing for a null reply. Fails with a
// text for the log when the service cannot be reached, is not the trusted one, closes without a
// reply or does not answer within the time-out; the connection is closed then, so a late reply
// is never read.
Result<std::optional<std::string>, std::string> call(const CallOptions& options, std::uint8_t kind,
                                                     std::string_view body);

}  // namespace qv::xpc
