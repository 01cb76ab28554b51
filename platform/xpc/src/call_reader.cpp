/*
 * Collects a call piece by piece, moving from header to body to complete, or to refused when the
 * announced length is too large. `wanted` tells how much the current part lacks, and `take` never
 * goes past it, so one step cannot mix header and body.
 */
#include "qv/xpc/call_reader.hpp"

#include <algorithm>

#include "qv/xpc/call.hpp"

namespace qv::xpc {

std::size_t CallReader::wanted() const {
  switch (state_) {
    case State::header:
      return kHeaderSize - header_taken_;
    case State::body:
      return length_ - body_.size();
    default:
      return 0;
  }
}

std::size_t CallReader::take(std::span<const unsigned char> bytes) {
  const std::size_t taken = std::min(bytes.size(), wanted());
  if (state_ == State::header) {
    std::copy_n(bytes.begin(), taken, header_ + header_taken_);
    header_taken_ += taken;
    // After 3 of the 5 bytes, `wanted` gives 2.
    if (header_taken_ < kHeaderSize) return taken;
    length_ = read_length(header_ + 1);
    if (length_ > kMaxBody) {
      state_ = State::refused;
    } else {
      state_ = length_ == 0 ? State::complete : State::body;
    }
  } else if (state_ == State::body) {
    body_.append(reinterpret_cast<const char*>(bytes.data()), taken);
    if (body_.size() == length_) state_ = State::complete;
  }
  return taken;
}

}  // namespace qv::xpc
