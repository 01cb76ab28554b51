#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

using AccountClock = std::chrono::steady_clock;

// A code flow as the start and resend calls answer it.
struct CodeFlowAnswer {
  std::string flow_id;
  std::chrono::seconds resend_after{0};
  std::string email;
};

// How a resend or a verify of a code flow ended.
enum class CodeOutcome {
  Accepted,        // verify: the code was right; the flow is over
  Sent,            // resend: a new code replaced the old one
  UnknownFlow,     // no such flow, or it is over
  TooEarly,        // resend before the wait ended; `wait` says how long is left
  Expired,         // verify after the code's lifetime
  WrongCode,       // `attempts_left` tries remain (0: the flow is over)
  NoAttemptsLeft,  // verify of a flow that used up its tries
};

struct CodeResult {
  CodeOutcome outcome;
  std::string email{};  // the flow's address
  int attempts_left = 0;
  std::chrono::seconds wait{0};
  CodeFlowAnswer flow{};  // for Sent
};

// E-mail code flows and the mailbox the codes go to. Codes are six digits from OpenSSL's
// secure generator and compared in constant time. Not thread-safe.
class CodeFlows {
 public:
  explicit CodeFlows(const AccountSettings& settings) : settings_(settings) {}

  CodeFlowAnswer start(const std::string& email, AccountClock::time_point now);
  CodeResult resend(const std::string& flow_id, AccountClock::time_point now);
  CodeResult verify(const std::string& flow_id, const std::string& code,
                    AccountClock::time_point now);
  std::optional<std::string> newest_code(const std::string& email) const;

 private:
  struct Flow {
    std::string email;
    std::string code;
    AccountClock::time_point expires;
    AccountClock::time_point resend_at;
    int attempts_left = 0;
  };

  void send_code(Flow& flow, AccountClock::time_point now);

  const AccountSettings& settings_;
  std::map<std::string, Flow> flows_;
  std::map<std::string, std::vector<std::string>> mailbox_;  // by address_key
};

}  // namespace qv::local_service
