/*
 * Decides whether a sign-in reply is a success and classifies refusals. The status check and the
 * success check both hand a refusing body to one classifier, which extracts a code and a message
 * and looks them up in two fixed tables, code first. What neither table knows becomes a Backend
 * error with the extracted texts.
 */
#include <array>

#include "qv/api/sign_in.hpp"
#include "qv/api/sign_in_values.hpp"
#include "qv/base/text.hpp"
#include "sign_in/text.hpp"

namespace qv::api::ios_auth {
namespace {

struct Classified {
  std::string_view key;
  IosError error;
};

// Keys must be upper case, because refusal() upper-cases the trimmed code before an exact
// comparison.
const std::array<Classified, 6> kByCode{{
    {"RATE_LIMITED", IosError::TooManyAttempts{}},
    {"INVALID_TOKEN", IosError::InvalidCode{}},
    {"ACCOUNT_EXISTS", IosError::AccountExists{}},
    {"EMAIL_ALREADY_EXISTS", IosError::AccountExists{}},
    {"VALIDATION_ERROR", IosError::DetailsRefused{}},
    {"EMAIL_NOT_VERIFIED", IosError::EmailNotVerified{}},
}};

// Keys must be lower case and match the whole trimmed message, final full stop included.
const std::array<Classified, 4> kByMessage{{
    {"email already registered", IosError::AccountExists{}},
    {"an account with this email already exists.", IosError::AccountExists{}},
    {"invalid or expired token", IosError::InvalidCode{}},
    {"please verify your email before signing in", IosError::EmailNotVerified{}},
}};

template <std::size_t N>
std::optional<IosError> lookup(const std::array<Classified, N>& table, std::string_view key) {
  for (const auto& entry : table) {
    if (entry.key == key) return entry.error;
  }
  return std::nullopt;
}

}  // namespace

Result<void, IosError> check_status(std::uint16_t status, const json::Value* body,
                                    ReaderFlags flags) {
  // Without the rate_limit flag a 429 is treated like other refusals and classified by its body.
  if (status == 429 && flags.rate_limit) return unexpected(IosError::TooManyAttempts{});
  if (status < 400) return {};
  if (status == 401 && flags.unauthorized) return unexpected(IosError::InvalidCredentials{});
  if (body == nullptr) return unexpected(IosError::Backend{std::nullopt, std::nullopt, status});
  return unexpected(refusal(status, *body));
}

Result<json::Value, IosError> check_success(const json::Value* body) {
  if (body == nullptr) return unexpected(IosError::UnexpectedAnswer{});
  if (flag(*body, "success") == true) return *body;
  // No HTTP status is known here, so the error carries 0.
  return unexpected(refusal(0, *body));
}

BackendError backend_error(const json::Value& body) {
  const json::Value* error = member(body, "error");
  if (error != nullptr && error->kind() == json::Value::Kind::String) {
    const std::string& error_text = error->as_string();
    // A string "error" stands in for whichever of code and message the body lacks, so
    // {"error":"invalid_token"} fills both and is then found by code.
    return {text(body, "code").value_or(error_text), text(body, "message").value_or(error_text)};
  }
  if (error != nullptr && error->kind() == json::Value::Kind::Object) {
    auto code = text(*error, "code");
    auto message = text(*error, "message");
    // The nested object wins field by field; a field it lacks is taken from the top level.
    return {code ? std::move(code) : text(body, "code"),
            message ? std::move(message) : text(body, "message")};
  }
  return {text(body, "code"), text(body, "message")};
}

IosError refusal(std::uint16_t status, const json::Value& body) {
  auto [code, message] = backend_error(body);
  if (code) {
    if (auto known = lookup(kByCode, detail::ascii_upper(base::trim_white_space(*code)))) {
      return *known;
    }
  }
  if (message) {
    if (auto known = lookup(kByMessage, detail::ascii_lower(base::trim_white_space(*message)))) {
      return *known;
    }
  }
  // Must come before the return, which moves code away; the copy gives the error a message even
  // when the body had only a code.
  if (!message) message = code;
  return IosError::Backend{std::move(code), std::move(message), status};
}

}  // namespace qv::api::ios_auth
