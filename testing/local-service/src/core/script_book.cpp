/*
 * Holds answers in first-in, first-out queues under one mutex, each answer being handed out once.
 */
#include "script_book.hpp"

namespace qv::local_service {

void ScriptBook::add(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  queues_[{method, path}].push_back(std::move(answer));
}

std::optional<ScriptedAnswer> ScriptBook::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = queues_.find({method, path});
  if (found == queues_.end()) return std::nullopt;
  ScriptedAnswer answer = std::move(found->second.front());
  found->second.pop_front();
  // Dropping an emptied queue ensures that a key found in the map has a front to take.
  if (found->second.empty()) queues_.erase(found);
  return answer;
}

}  // namespace qv::local_service
