#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qv/base/result.hpp"

namespace qv::json {

// A place in JSON text, both 1-based; the column counts bytes within the line.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failure to parse or to read a record. `message` has the record readers' forms
// ("missing field `x`", "duplicate field `x`", "unknown variant `x`, expected ...",
// "invalid type: ..., expected ...", "invalid value: ..., expected ..."); `text()` adds
// " at line L column C" when the failure lies in parsed text.
class Error {
 public:
  explicit Error(std::string message, std::optional<Position> at = {})
      : message_(std::move(message)), at_(at) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return at_; }
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> at_;
};

template <class T>
using Result = qv::Result<T, Error>;

}  // namespace qv::json
