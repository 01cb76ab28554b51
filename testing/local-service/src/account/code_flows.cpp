/*
 * Runs e-mail code flows: a flow is started, may be sent new codes, and ends when verify() accepts
 * its code. Codes are stored in the flow for checking and also appended to a mailbox per address,
 * from which newest_code() reads. The caller passes in the current time and must serialise calls.
 */
#include "code_flows.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

#include "../core/random_text.hpp"
#include "../core/secret_compare.hpp"
#include "account_book.hpp"

namespace qv::local_service {
namespace {

constexpr std::uint32_t kCodeRange = 1'000'000;

std::string six_digits() {
  // Rejection sampling keeps every code equally likely.
  constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kCodeRange;
  // The limit works out at 4,294,000,000, so larger draws are repeated and each code has 4,294
  // values behind it. A remainder of 42 becomes "000042".
  std::uint32_t value = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) std::abort();
  } while (value >= kLimit);
  return fmt::format("{:06}", value % kCodeRange);
}

std::chrono::seconds seconds_until(AccountClock::time_point then, AccountClock::time_point now) {
  // Whole seconds, rounded up, so that a wait of 0.2 s is told as 1.
  return std::chrono::ceil<std::chrono::seconds>(then - now);
}

}  // namespace

// Overwrites the previous code, which stops working, and refills the attempts. The mailbox keeps
// the older codes as well.
void CodeFlows::send_code(Flow& flow, AccountClock::time_point now) {
  flow.code = six_digits();
  flow.expires = now + settings_.code_lifetime;
  flow.resend_at = now + settings_.resend_wait;
  flow.attempts_left = settings_.code_attempts;
  mailbox_[address_key(flow.email)].push_back(flow.code);
}

CodeFlowAnswer CodeFlows::start(const std::string& email, AccountClock::time_point now) {
  const std::string flow_id = "flow-" + random_hex(12);
  Flow& flow = flows_[flow_id];
  flow.email = email;
  send_code(flow, now);
  return {flow_id, settings_.resend_wait, email};
}

// Neither expiry nor spent attempts are tested here, so a flow in either state can go on with a
// new code.
CodeResult CodeFlows::resend(const std::string& flow_id, AccountClock::time_point now) {
  const auto found = flows_.find(flow_id);
  if (found == flows_.end()) return {CodeOutcome::UnknownFlow, {}};
  Flow& flow = found->second;
  if (now < flow.resend_at) {
    return {CodeOutcome::TooEarly, flow.email, 0, seconds_until(flow.resend_at, now), {}};
  }
  send_code(flow, now);
  return {CodeOutcome::Sent, flow.email, 0, {}, {flow_id, settings_.resend_wait, flow.email}};
}

CodeResult CodeFlows::verify(const std::string& flow_id, const std::string& code,
                             AccountClock::time_point now) {
  const auto found = flows_.find(flow_id);
  if (found == flows_.end()) return {CodeOutcome::UnknownFlow, {}};
  Flow& flow = found->second;
  // Copied because the erase below destroys the flow that `flow` refers to.
  const std::string email = flow.email;
  if (flow.attempts_left <= 0) return {CodeOutcome::NoAttemptsLeft, email};
  if (now >= flow.expires) return {CodeOutcome::Expired, email};
  if (same_secret(code, flow.code)) {
    flows_.erase(found);
    return {CodeOutcome::Accepted, email};
  }
  --flow.attempts_left;
  // With 3 attempts, wrong codes report 2, 1 and 0 left; the next try gets NoAttemptsLeft, even
  // with the right code.
  return {CodeOutcome::WrongCode, email, flow.attempts_left};
}

std::optional<std::string> CodeFlows::newest_code(const std::string& email) const {
  const auto found = mailbox_.find(address_key(email));
  if (found == mailbox_.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

}  // namespace qv::local_service
