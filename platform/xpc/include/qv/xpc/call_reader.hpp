#pragma once

// What a caller sends, read as it arrives: the kind byte and the body's length (see call.hpp),
// then the body. A length over kMaxBody refuses the call before any of its body is taken.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv::xpc {

class CallReader {
 public:
  enum class State { header, body, complete, refused };

  // Takes the bytes that arrived, at most `wanted()` of them; returns how many it took (none
  // once the call is complete or refused).
  std::size_t take(std::span<const unsigned char> bytes);

  State state() const { return state_; }
  // How many more bytes the header or the body needs.
  std::size_t wanted() const;

  // The call's kind and body, once complete.
  std::uint8_t kind() const { return header_[0]; }
  std::string& body() { return body_; }

  static constexpr std::size_t kHeaderSize = 5;

 private:
  State state_ = State::header;
  unsigned char header_[kHeaderSize]{};
  std::size_t header_taken_ = 0;
  std::size_t length_ = 0;
  std::string body_;
};

}  // namespace qv::xpc
