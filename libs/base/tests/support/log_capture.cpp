/*
 * Swaps in a sink that copies each event it receives into a mutex-guarded list, which the other
 * methods read, search or empty, and puts the earlier sink back on destruction.
 */
#include "log_capture.hpp"

#include <algorithm>
#include <utility>

namespace qv::base::log {

Capture::Capture() : shared_(std::make_shared<Shared>()) {
  // The callback holds its own reference to the shared state, so a call still running while the
  // Capture is destroyed writes to live memory.
  previous_ = set_sink(Sink{
      .write =
          [shared = shared_](Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(shared->mutex);
            shared->records.push_back(Record{level, std::string(target), std::string(message)});
          },
      .accepts = {},
  });
}

Capture::~Capture() {
  set_sink(std::move(previous_));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(shared_->mutex);
  return std::ranges::any_of(shared_->records, [&](const Record& record) {
    return record.level == level && record.target == target && record.message == message;
  });
}

void Capture::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->records.clear();
}

}  // namespace qv::base::log
