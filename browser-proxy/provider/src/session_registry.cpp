/*
 * Maps session ids to running sessions under one mutex. Its strong references keep a session alive
 * once only its pumps are left, as those hold weak ones.
 */
#include "qv/browser_provider/tcp_session.hpp"

namespace qv::browser_provider {

void SessionRegistry::add(std::shared_ptr<TCPSession> session) {
  std::lock_guard lock(mutex_);
  const auto id = session->id();
  sessions_.emplace(id, std::move(session));
}

void SessionRegistry::remove(std::uint64_t id) {
  // Declared ahead of the lock because locals are destroyed in reverse order.
  std::shared_ptr<TCPSession> removed;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  if (const auto found = sessions_.find(id); found != sessions_.end()) {
    removed = std::move(found->second);
    sessions_.erase(found);
  }
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Returns a copy, so callers can walk the sessions and close them without holding the lock.
std::vector<std::shared_ptr<TCPSession>> SessionRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TCPSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

void SessionRegistry::closeAll() {
  std::map<std::uint64_t, std::shared_ptr<TCPSession>> taken;
  {
    std::lock_guard lock(mutex_);
    // Empties the map at once; the remove that each close makes then finds nothing.
    taken.swap(sessions_);
  }
  // A session's close takes the registry's lock, so none is held here.
  for (auto& [id, session] : taken) session->close(false);
}

}  // namespace qv::browser_provider
