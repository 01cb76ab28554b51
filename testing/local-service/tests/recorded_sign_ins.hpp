#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qv/local_service/website_sign_in.hpp"

namespace qv::local_service {

// The service's side of browser sign-ins as the website's pages see it: the codes it issued
// ("code-1", "code-2", ...) and QR codes, pending until the phone answers.
class RecordedSignIns final : public BrowserSignIns {
 public:
  explicit RecordedSignIns(std::vector<std::string> pending_qr_codes) {
    for (auto& code : pending_qr_codes) qr_.emplace(std::move(code), "pending");
  }

  Result<std::string, std::string> issue_browser_code(const std::string& challenge,
                                                      const std::string& email) override {
    std::lock_guard lock(mutex_);
    issued_.emplace_back(challenge, email);
    return "code-" + std::to_string(issued_.size());
  }
  bool approve_qr(const std::string& code) override { return decide(code, "approved"); }
  bool deny_qr(const std::string& code) override { return decide(code, "denied"); }

  // (challenge, e-mail address) of every code issued, in order.
  std::vector<std::pair<std::string, std::string>> issued() {
    std::lock_guard lock(mutex_);
    return issued_;
  }
  // "pending", "approved", "denied", or "" for a code never pending.
  std::string qr_state(const std::string& code) {
    std::lock_guard lock(mutex_);
    const auto found = qr_.find(code);
    return found == qr_.end() ? std::string() : found->second;
  }

 private:
  bool decide(const std::string& code, const char* outcome) {
    std::lock_guard lock(mutex_);
    const auto found = qr_.find(code);
    if (found == qr_.end() || found->second != "pending") return false;
    found->second = outcome;
    return true;
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> issued_;
  std::map<std::string, std::string> qr_;
};

}  // namespace qv::local_service
