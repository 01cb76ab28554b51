#include "flow_loop.hpp"

#include <algorithm>
#include <asio/post.hpp>

namespace qv::netext::network {

bool FlowLoop::post(std::function<void()> task) {
  std::lock_guard guard(mutex_);
  if (ended_) return false;
  asio::post(executor_, std::move(task));
  return true;
}

bool FlowLoop::while_running(const std::function<void()>& use) {
  std::lock_guard guard(mutex_);
  if (ended_) return false;
  use();
  return true;
}

void FlowLoop::add(const std::shared_ptr<Member>& member) {
  {
    std::lock_guard guard(mutex_);
    if (!ended_) {
      // Forgets the members gone since the list last grew, so it stays near the live ones.
      if (members_.size() == members_.capacity()) {
        std::erase_if(members_, [](const std::weak_ptr<Member>& held) { return held.expired(); });
      }
      members_.push_back(member);
      return;
    }
  }
  member->release();
}

void FlowLoop::end() {
  std::vector<std::shared_ptr<Member>> alive;
  {
    std::lock_guard guard(mutex_);
    ended_ = true;
    for (const auto& held : members_) {
      if (auto member = held.lock()) alive.push_back(std::move(member));
    }
    members_.clear();
  }
  // Outside the lock: a member may be freed here, and its last owner may be calling the loop.
  for (const auto& member : alive) member->release();
}

}  // namespace qv::netext::network
