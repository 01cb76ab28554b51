/*
 * Runs an executor's handlers on one thread of its own, which the work guard keeps alive while
 * there is nothing to do.
 */
#include "qv/tunnel_extension/relay_queue.hpp"

#include <pthread.h>

namespace qv::tunnel_extension {

RelayQueue::RelayQueue(std::string name) : work_(context_.get_executor()) {
  thread_ = std::thread([this] { context_.run(); });
  ::pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

RelayQueue::~RelayQueue() {
  work_.reset();
  // Handlers still queued are not run; the join waits for the current one.
  context_.stop();
  thread_.join();
}

}  // namespace qv::tunnel_extension
