/*
 * Splits a byte stream into UTF-8 lines and frames outgoing messages with a line feed. Callers
 * feed bytes in pieces of any size and call next_line until it gives nullopt, which means that
 * more bytes are needed. The first decoding failure is kept, and later calls return it again.
 */
#include "qv/ipc/codec.hpp"

#include <algorithm>
#include <cstdint>

#include "qv/base/utf8.hpp"

namespace qv::ipc {

std::string CodecError::text() const {
  switch (kind_) {
    case Kind::kMaxLineLengthExceeded:
      return "max line length exceeded";
    case Kind::kInvalidUtf8:
      return "Unable to decode input as UTF8";
    case Kind::kIo:
      break;
  }
  return io_error_.message();
}

void LineDecoder::feed(std::string_view bytes) {
  if (failure_) return;
  // Lines already returned are erased here, once per feed, instead of after each line.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<std::string>, CodecError> LineDecoder::next_line() {
  if (failure_) return unexpected(*failure_);
  // A line feed further than max_length bytes into the line comes too late.
  const std::size_t search_end = std::min(buffer_.size(), start_ + max_length_ + 1);
  // Bytes searched by earlier calls are skipped, so a long line arriving in small pieces is not
  // rescanned from its start.
  const std::size_t search_from = start_ + scanned_;
  const auto begin = buffer_.begin();
  const auto found = std::find(begin + static_cast<std::ptrdiff_t>(search_from),
                               begin + static_cast<std::ptrdiff_t>(search_end), '\n');
  if (found == begin + static_cast<std::ptrdiff_t>(search_end)) {
    // With a maximum of 4, "abcd" still waits for its line feed, while "abcde" fails at once.
    if (pending() > max_length_) {
      failure_ = CodecError::max_line_length_exceeded();
      return unexpected(*failure_);
    }
    scanned_ = search_end - start_;
    return std::optional<std::string>();
  }
  const auto line_feed = static_cast<std::size_t>(found - begin);
  std::string_view line(buffer_.data() + start_, line_feed - start_);
  // The carriage return is dropped only after the length check, so it counts towards the maximum.
  if (line.ends_with('\r')) line.remove_suffix(1);
  start_ = line_feed + 1;
  scanned_ = 0;
  if (!base::is_utf8(line)) {
    failure_ = CodecError::invalid_utf8();
    return unexpected(*failure_);
  }
  return std::optional<std::string>(std::string(line));
}

std::string encode_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace qv::ipc
