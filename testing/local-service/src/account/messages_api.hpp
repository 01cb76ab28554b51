#pragma once

#include <mutex>
#include <optional>

#include "../core/api_answer.hpp"
#include "../vpn/vpn_api.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// The service's in-app messages: POST "/api/mobile/messages" answers the published list,
// POST "/api/mobile/messages/events" answers 200. Thread-safe.
class MessagesApi {
 public:
  // The answer to a call on one of its paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call) const;
  void publish(PublishedMessages published);

 private:
  mutable std::mutex mutex_;
  PublishedMessages published_;
};

}  // namespace qv::local_service
