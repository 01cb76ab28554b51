/*
 * Counts slots in use, per uid and overall, and refuses a new one once either limit is reached. A
 * successful take hands out a Slot that shares the mutex-guarded counts, and ending or destroying
 * that Slot gives its place back. Since a Slot holds its own share of the counts, it may outlive
 * the budget that gave it.
 */
#include "qv/netext/relay_budget.hpp"

namespace qv::netext {

struct RelayBudget::Slot::Counts {
  std::mutex mutex;
  std::unordered_map<uid_t, std::size_t> per_owner;
  std::size_t total = 0;
};

RelayBudget::Slot& RelayBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    end();
    counts_ = std::move(other.counts_);
    owner_ = other.owner_;
  }
  return *this;
}

RelayBudget::Slot::~Slot() {
  end();
}

void RelayBudget::Slot::end() {
  if (!counts_) return;
  {
    std::lock_guard guard(counts_->mutex);
    const auto it = counts_->per_owner.find(owner_);
    if (--it->second == 0) counts_->per_owner.erase(it);
    --counts_->total;
  }
  // Dropped only after the guard's block has ended: this may be the last share, and the mutex must
  // not be destroyed while locked.
  counts_.reset();
}

RelayBudget::RelayBudget(std::size_t per_user, std::size_t total)
    : per_user_(per_user), total_(total), counts_(std::make_shared<Slot::Counts>()) {}

std::optional<RelayBudget::Slot> RelayBudget::take(uid_t owner) {
  std::lock_guard guard(counts_->mutex);
  if (counts_->total >= total_) return std::nullopt;
  const auto it = counts_->per_owner.find(owner);
  if (it != counts_->per_owner.end() && it->second >= per_user_) return std::nullopt;
  // An owner with no entry yet passes the check above, so a per-user limit of 0 has to be refused
  // separately.
  if (per_user_ == 0) return std::nullopt;
  ++counts_->per_owner[owner];
  ++counts_->total;
  return Slot(counts_, owner);
}

std::size_t RelayBudget::in_use(uid_t owner) const {
  std::lock_guard guard(counts_->mutex);
  const auto it = counts_->per_owner.find(owner);
  return it == counts_->per_owner.end() ? 0 : it->second;
}

std::size_t RelayBudget::in_use() const {
  std::lock_guard guard(counts_->mutex);
  return counts_->total;
}

}  // namespace qv::netext
