/*
 * Issues one-time codes and trades each for its account's email once. Used codes stay in the map,
 * marked, so that a repeat can be told from a code never issued.
 */
#include "browser_codes.hpp"

#include "../core/digest_text.hpp"
#include "../core/random_text.hpp"
#include "../core/secret_compare.hpp"

namespace qv::local_service {

std::string BrowserCodes::issue_browser_code(std::string challenge, std::string email) {
  std::string code = random_hex(16);
  std::lock_guard lock(mutex_);
  codes_.insert_or_assign(
      code, Issued{std::move(challenge), std::move(email), AccountClock::now() + offset_});
  return code;
}

Result<std::string, BrowserCodeRefusal> BrowserCodes::redeem(const std::string& code,
                                                             const std::string& verifier) {
  std::lock_guard lock(mutex_);
  const auto found = codes_.find(code);
  if (found == codes_.end()) return unexpected(BrowserCodeRefusal::Unknown);
  Issued& issued = found->second;
  // Tested before the expiry, so a used code keeps reporting Used however old it gets.
  if (issued.used) return unexpected(BrowserCodeRefusal::Used);
  // With the default 600 seconds, a code is taken at 599 seconds and refused at 600.
  if (AccountClock::now() + offset_ >= issued.issued + lifetime_) {
    return unexpected(BrowserCodeRefusal::Expired);
  }
  if (!same_secret(sha256_base64url(verifier), issued.challenge)) {
    return unexpected(BrowserCodeRefusal::WrongVerifier);
  }
  // Check and mark happen under one lock, so of two simultaneous exchanges only one succeeds.
  issued.used = true;
  return issued.email;
}

void BrowserCodes::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  offset_ += by;
}

}  // namespace qv::local_service
