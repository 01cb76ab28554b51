#pragma once

#include <string>
#include <utility>

#include "qv/base/result.hpp"

namespace qv::browser_core {

// The browser proxy's one error: a fixed English sentence shown to the user unchanged.
class QVError {
 public:
  explicit QVError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // The text for display is the message itself.
  const std::string& description() const { return message_; }

  friend bool operator==(const QVError&, const QVError&) = default;

 private:
  std::string message_;
};

template <class T>
using Expected = qv::Result<T, QVError>;

}  // namespace qv::browser_core
