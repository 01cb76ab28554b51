#pragma once

// Items waiting by owner, taken in turns: one from each owner with items waiting, in the order
// the owners came, so that an owner with many items waiting holds up no other.

#include <sys/types.h>

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qv::netext::network {

template <class Item>
class OwnerTurns {
 public:
  void push(uid_t owner, Item item) {
    auto& queue = waiting_[owner];
    if (queue.empty()) turns_.push_back(owner);
    queue.push_back(std::move(item));
  }

  // The next owner's oldest item; none when nothing waits.
  std::optional<Item> pop() {
    if (turns_.empty()) return std::nullopt;
    const uid_t owner = turns_.front();
    turns_.pop_front();
    const auto it = waiting_.find(owner);
    std::optional<Item> item(std::move(it->second.front()));
    it->second.pop_front();
    if (it->second.empty()) {
      waiting_.erase(it);
    } else {
      turns_.push_back(owner);
    }
    return item;
  }

  bool empty() const { return turns_.empty(); }

 private:
  std::unordered_map<uid_t, std::deque<Item>> waiting_;
  std::deque<uid_t> turns_;
};

}  // namespace qv::netext::network
