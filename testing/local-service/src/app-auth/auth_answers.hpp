#pragma once

#include <optional>
#include <string>

#include "../account/account_book.hpp"
#include "../core/api_answer.hpp"

namespace qv::local_service {

// Optional members of an app-auth refusal's "error" object.
struct RefusalDetails {
  std::optional<int> attempts_left{};
  std::optional<long long> retry_after_seconds{};
  std::string field{};  // "" = none
};

// {"success": false, "error": {"code", "message", ...}}: the app-auth endpoints' refusal.
ApiAnswer refusal_answer(int status, const std::string& code, const std::string& message,
                         const RefusalDetails& details = {});

// 422 "INVALID_REQUEST" naming the field that is missing or of the wrong type.
ApiAnswer invalid_field_answer(const std::string& field);

// The sign-in steps as the app-auth endpoints answer them (200, tagged by "step").
ApiAnswer signed_in_answer(const std::string& token, const AccountUser& user);
ApiAnswer needs_profile_answer(const std::string& ticket, const std::string& email);
ApiAnswer needs_terms_answer(const std::string& ticket, const AccountUser& user);
ApiAnswer device_limit_answer(const std::string& ticket, const AccountUser& user);

}  // namespace qv::local_service
