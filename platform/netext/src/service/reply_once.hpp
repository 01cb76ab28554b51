#pragma once

// Answers an app message once: with the provider's reply or refusal, or with no data when the
// provider drops its completion uncalled.

#include <atomic>

#include "configuration_controller.hpp"

namespace qv::netext {

class ReplyOnce {
 public:
  explicit ReplyOnce(ConfigurationController::MessageReply reply) : reply_(std::move(reply)) {}
  ~ReplyOnce() { send(std::nullopt); }

  void send(Result<std::optional<std::vector<std::uint8_t>>, std::string> answer) {
    if (done_.exchange(true)) return;
    reply_(std::move(answer));
  }

 private:
  ConfigurationController::MessageReply reply_;
  std::atomic<bool> done_{false};
};

}  // namespace qv::netext
