#include "qv/webview/reply.hpp"

#include <utility>

namespace qv::webview {

Reply::Reply(Deliver deliver) : deliver_(std::move(deliver)) {}

Reply::Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (deliver_) answer(unexpected(json::Json(kNoAnswer)));
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (deliver_) answer(unexpected(json::Json(kNoAnswer)));
}

void Reply::resolve(json::Json value) {
  answer(std::move(value));
}

void Reply::reject(json::Json error) {
  answer(unexpected(std::move(error)));
}

void Reply::answer(Outcome outcome) {
  // Taken out first so a second answer, or one from the delivery itself, finds nothing.
  auto deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(std::move(outcome));
}

}  // namespace qv::webview
