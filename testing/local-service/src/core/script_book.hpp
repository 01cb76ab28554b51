#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// Scripted answers waiting for their request, a queue per method and path. Thread-safe.
class ScriptBook {
 public:
  void add(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // The oldest answer scripted for the method and path, removed from its queue.
  std::optional<ScriptedAnswer> take(const std::string& method, const std::string& path);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> queues_;
};

}  // namespace qv::local_service
