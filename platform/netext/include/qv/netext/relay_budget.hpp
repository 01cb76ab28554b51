#pragma once

// The relays of intercepted TCP flows counted by the uid that owns each flow's socket, with a
// cap per uid and one in total: one user's flood of connections is refused past its cap and
// leaves the extension's descriptors and time to the others.
//
// Threads: any; a slot may end on another thread than the one that took it.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qv::netext {

class RelayBudget {
 public:
  // A browser keeps at most a few hundred connections open (Chromium: 256 sockets); no user's
  // apps together come near this.
  static constexpr std::size_t kMaxPerUser = 2048;
  // Room for several busy users at once; a relay holds four to eight descriptors.
  static constexpr std::size_t kMaxTotal = 8192;
  // The owner of flows whose socket could not be looked up.
  static constexpr uid_t kUnknownOwner = static_cast<uid_t>(-1);

  // One relay's place in the count, given back when the slot ends.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class RelayBudget;
    struct Counts;
    Slot(std::shared_ptr<Counts> counts, uid_t owner) : counts_(std::move(counts)), owner_(owner) {}
    void end();

    std::shared_ptr<Counts> counts_;
    uid_t owner_ = kUnknownOwner;
  };

  RelayBudget(std::size_t per_user = kMaxPerUser, std::size_t total = kMaxTotal);

  // A slot for one more relay of `owner`; none when the owner or the total is at its cap.
  std::optional<Slot> take(uid_t owner);

  std::size_t in_use(uid_t owner) const;
  std::size_t in_use() const;
  std::size_t per_user() const { return per_user_; }

 private:
  std::size_t per_user_;
  std::size_t total_;
  std::shared_ptr<Slot::Counts> counts_;
};

}  // namespace qv::netext
