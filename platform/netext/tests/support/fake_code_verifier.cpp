/*
 * Answers the code checks from a list of processes that a test fills and empties, in place of the
 * system's real lookup. Every query goes through find(), which searches by audit token under the
 * lock and returns a copy. The results therefore follow the list as it is at the time of each
 * call.
 */
#include "fake_code_verifier.hpp"

#include <algorithm>
#include <mutex>

namespace qv::netext::testing {

struct FakeCodeVerifier::State {
  mutable std::mutex mutex;
  std::vector<Process> processes;
  int lookups = 0;
};

std::shared_ptr<FakeCodeVerifier::State> FakeCodeVerifier::make_state() {
  return std::make_shared<State>();
}

void FakeCodeVerifier::add(Process process) {
  std::lock_guard lock(state_->mutex);
  state_->processes.push_back(std::move(process));
}

void FakeCodeVerifier::remove(const AuditToken& token) {
  std::lock_guard lock(state_->mutex);
  // Erases every entry with this token, and does nothing if there is none.
  std::erase_if(state_->processes, [&](const Process& p) { return p.token == token; });
}

int FakeCodeVerifier::lookups() const {
  std::lock_guard lock(state_->mutex);
  return state_->lookups;
}

std::optional<FakeCodeVerifier::Process> FakeCodeVerifier::find(const AuditToken& token) const {
  std::lock_guard lock(state_->mutex);
  auto it =
      std::ranges::find_if(state_->processes, [&](const Process& p) { return p.token == token; });
  if (it == state_->processes.end()) return std::nullopt;
  return *it;
}

std::optional<GuestCode> FakeCodeVerifier::guest(const AuditToken& token) {
  {
    // The lock is released before find(), which takes the same non-recursive mutex and would
    // deadlock otherwise. Lookups of unknown tokens are counted too.
    std::lock_guard lock(state_->mutex);
    ++state_->lookups;
  }
  auto process = find(token);
  if (!process) return std::nullopt;
  return GuestCode{token, process->executable};
}

bool FakeCodeVerifier::checkValidity(const GuestCode& code, const CodeRequirement* requirement) {
  // Looks the token up again, so a process removed after guest() no longer passes.
  auto process = find(code.token);
  if (!process || !process->valid) return false;
  // Without a requirement the valid flag alone decides; with one, the requirement must hold as
  // well.
  return !requirement || requirement_holds(*requirement, process->executable, process->sha256);
}

std::optional<std::string> FakeCodeVerifier::teamIdentifier(const GuestCode& code) {
  auto process = find(code.token);
  return process ? process->team : std::nullopt;
}

}  // namespace qv::netext::testing
