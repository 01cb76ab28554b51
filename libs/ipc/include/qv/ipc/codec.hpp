#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qv/base/result.hpp"

namespace qv::ipc {

// Each message travels as one line of UTF-8 text ended by a line feed.
inline constexpr std::size_t kMaxLineLength = 65536;

// A failure of the line framing. After one, the stream's framing is lost: the reader that
// reported it reports it again and the connection should be dropped.
class CodecError {
 public:
  enum class Kind { kMaxLineLengthExceeded, kInvalidUtf8, kIo };

  static CodecError max_line_length_exceeded() { return CodecError(Kind::kMaxLineLengthExceeded); }
  static CodecError invalid_utf8() { return CodecError(Kind::kInvalidUtf8); }
  static CodecError io(std::error_code error) { return CodecError(Kind::kIo, error); }

  Kind kind() const { return kind_; }
  // The system error of a kIo failure; empty otherwise.
  std::error_code io_error() const { return io_error_; }
  // "max line length exceeded", "Unable to decode input as UTF8" or the system error's text.
  std::string text() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  explicit CodecError(Kind kind, std::error_code io_error = {})
      : kind_(kind), io_error_(io_error) {}

  Kind kind_;
  std::error_code io_error_;
};

// Splits incoming bytes into lines. Pure: the caller feeds whatever arrived and takes the
// complete lines out. A line is handed on without its line feed and without one carriage
// return right before it, once it is known to be UTF-8. More than `max_length` bytes
// without a line feed fail, whether or not the line feed follows in the same feed.
// Not thread-safe.
class LineDecoder {
 public:
  explicit LineDecoder(std::size_t max_length = kMaxLineLength) : max_length_(max_length) {}

  void feed(std::string_view bytes);

  // The next complete line, nullopt while more bytes are needed, or the framing failure.
  // A failure is final: every later call returns it again.
  Result<std::optional<std::string>, CodecError> next_line();

  // Bytes fed that belong to no complete line yet.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::size_t max_length_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes of the current line known to hold no line feed
  std::optional<CodecError> failure_;
};

// The message followed by one line feed.
std::string encode_line(std::string_view message);

}  // namespace qv::ipc
