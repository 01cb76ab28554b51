#pragma once

// The done flag of a sign-in attempt: false until the attempt finishes, is replaced or is
// cancelled, then true for good. Writers set it; the flag is also set when the last writer is
// dropped, so a task never waits on an attempt nobody can end. Readers see the value, whether it
// changed since they last looked, and can wait for it. Thread-safe (each reader used by one task).

#include <memory>

#include "qv/base/cancel.hpp"

namespace qv::account {

class DoneReader {
 public:
  bool is_set() const { return token_.is_cancelled(); }
  // True once: the first time it is asked after the flag was set.
  bool take_changed() {
    if (seen_ || !is_set()) return false;
    seen_ = true;
    return true;
  }
  // For waits: cancelled once the flag is set.
  const base::CancelToken& token() const { return token_; }

 private:
  friend class DoneWriter;
  explicit DoneReader(base::CancelToken token) : token_(std::move(token)) {}
  base::CancelToken token_;
  bool seen_ = false;
};

class DoneWriter {
 public:
  DoneWriter() : owner_(std::make_shared<Owner>()) {}

  void set() const { owner_->source.cancel(); }
  bool is_set() const { return owner_->source.is_cancelled(); }
  DoneReader reader() const { return DoneReader(owner_->source.token()); }
  // Whether both writers belong to one flag.
  bool same_flag(const DoneWriter& other) const { return owner_ == other.owner_; }

 private:
  struct Owner {
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { source.cancel(); }
    base::CancelSource source;
  };
  std::shared_ptr<Owner> owner_;
};

}  // namespace qv::account
