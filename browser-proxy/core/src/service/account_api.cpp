/*
 * Talks to the account service for sign-in, token refresh, sign-out and account deletion. Each of
 * these passes its path, body and token to send, which adds the headers, parses the JSON answer
 * and turns refusals into an AccountError. Errors from the transport or the prover pass through in
 * the same AccountFailure, so callers can tell them from an answer of the service. The small
 * helpers at the top read a field only when it has the expected type, so an odd answer gives a
 * missing value and not an exception.
 */
#include "qv/browser_core/account_api.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "qv/brand/brand.hpp"

namespace qv::browser_core {
namespace {

// Drops one slash when both sides have one: "base/" and "/x" give "base/x". It never adds a slash,
// so "base" and "x" give "basex".
std::string join(const std::string& base, const std::string& path) {
  if (!base.empty() && base.back() == '/' && path.starts_with('/')) return base + path.substr(1);
  return base + path;
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A top-level code wins even when it isn't a string; the one nested in error is looked at only if
// that key is absent.
std::optional<std::string> code_of(const nlohmann::json& object) {
  if (object.contains("code")) return string_at(object, "code");
  const auto error = object.find("error");
  if (error != object.end() && error->is_object()) return string_at(*error, "code");
  return std::nullopt;
}

// Tries message, then error as plain text, then the message inside an error object.
std::optional<std::string> message_of(const nlohmann::json& object) {
  if (auto message = string_at(object, "message")) return message;
  if (auto error = string_at(object, "error")) return error;
  const auto error = object.find("error");
  if (error != object.end() && error->is_object()) return string_at(*error, "message");
  return std::nullopt;
}

}  // namespace

std::string AccountError::errorDescription() const {
  switch (kind_) {
    case Kind::invalidCredentials:
      return "That email and password don't match a Quorvel account.";
    case Kind::rateLimited:
      return "Too many attempts. Wait a minute and try again.";
    case Kind::emailNotVerified:
      return "Verify your email address, then sign in again.";
    case Kind::deviceLimit:
    case Kind::server:
      return message_;
  }
  return message_;
}

nlohmann::ordered_json device_fields(const DeviceInfo& device) {
  return {{"deviceFingerprint", device.fingerprint},
          {"hardwareId", device.hardwareId},
          {"osInfo", device.osInfo},
          {"appVersion", device.appVersion},
          {"deviceType", "mac"},
          {"deviceName", device.deviceName},
          {"deviceFamily", "Mac"}};
}

AccountAPI::AccountAPI(std::string baseURL, std::shared_ptr<HTTPTransport> transport)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)) {}

std::string AccountAPI::website() {
  return std::string(brand::kBrand.website_url);
}

// An absent code matches none of the comparisons and ends as a general server error. For error
// statuses send supplies a message of its own if the body has none, so from there the fallback
// texts here serve only 2xx refusals.
AccountError AccountAPI::map(const std::optional<std::string>& code,
                             const std::optional<std::string>& message) {
  if (code == "EMAIL_NOT_VERIFIED") return AccountError::emailNotVerified();
  if (code == "DEVICE_LIMIT_EXCEEDED" || code == "DEVICE_FINGERPRINT_CONFLICT") {
    return AccountError::deviceLimit(
        message.value_or("This account has reached its device limit."));
  }
  return AccountError::server(message.value_or("Sign-in failed. Try again."));
}

asio::awaitable<Result<nlohmann::json, AccountFailure>> AccountAPI::send(
    std::string path, api::http::Method method, std::optional<std::string> body,
    std::optional<base::SecureString> token, std::optional<Prover> prover) const {
  HttpRequest request;
  request.method = method;
  request.url = join(baseURL_, path);
  request.timeout = std::chrono::milliseconds(15000);
  if (token) {
    // The proof is made from the verb, the full URL and the token, so it has to come before the
    // token is moved into the request. A prover without a token is ignored.
    if (prover) {
      // Only Delete is told apart, and everything else is proved as POST; a caller using another
      // method would need its own verb here.
      const std::string_view verb = method == api::http::Method::Delete ? "DELETE" : "POST";
      auto proof = (*prover)(verb, request.url, token->view());
      if (!proof) co_return unexpected(AccountFailure(std::move(proof.error())));
      request.headers.emplace_back("X-Quorvel-Proof", std::move(*proof));
    }
    request.bearer = std::move(*token);
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  auto sending = transport_->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return unexpected(AccountFailure(std::move(answer.error())));
  // With exceptions off, a bad or empty body parses to a discarded value, which the next line
  // replaces with an empty object. The lookups below then find nothing, and the status alone
  // decides.
  nlohmann::json object = nlohmann::json::parse(answer->body.value_or(""), nullptr, false);
  if (!object.is_object()) object = nlohmann::json::object();
  const auto status = answer->status;
  if (status >= 200 && status <= 299) {
    const auto success = object.find("success");
    // A 2xx answer can still be a refusal: only a boolean success of false counts, while a missing
    // or non-boolean success passes.
    if (success != object.end() && success->is_boolean() && !success->get<bool>()) {
      co_return unexpected(AccountFailure(map(code_of(object), message_of(object))));
    }
    co_return object;
  }
  if (status == 401) co_return unexpected(AccountFailure(AccountError::invalidCredentials()));
  if (status == 429) co_return unexpected(AccountFailure(AccountError::rateLimited()));
  co_return unexpected(AccountFailure(
      map(code_of(object),
          message_of(object).value_or(fmt::format("Quorvel is unavailable ({}).", status)))));
}

asio::awaitable<Result<SignInResult, AccountFailure>> AccountAPI::signIn(
    std::string email, base::SecureString password, DeviceInfo device) const {
  auto body = device_fields(device);
  body["email"] = email;
  body["password"] = std::string(password.view());
  body["rememberMe"] = true;
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto& stored = body["password"].get_ref<std::string&>();
  // Overwrites the password held inside the JSON object. This has to follow the dump, which reads
  // it; text still carries the password to the transport.
  base::wipe(stored.data(), stored.size());
  auto sending = send("/api/ios/auth/signin", api::http::Method::Post, std::move(text),
                      std::nullopt, std::nullopt);
  auto object = co_await std::move(sending);
  if (!object) co_return unexpected(std::move(object.error()));
  const auto token = string_at(*object, "token");
  const auto user = object->find("user");
  if (!token || user == object->end() || !user->is_object()) {
    co_return unexpected(AccountFailure(AccountError::server("Unexpected response from Quorvel.")));
  }
  SignInResult result{*token, string_at(*user, "id").value_or(""),
                      string_at(*user, "email").value_or(""), std::nullopt};
  // full_name is read only when fullName is absent, so a null fullName gives no name.
  result.name =
      user->contains("fullName") ? string_at(*user, "fullName") : string_at(*user, "full_name");
  co_return result;
}

asio::awaitable<Result<std::string, AccountFailure>> AccountAPI::refresh(base::SecureString token,
                                                                         DeviceInfo device) const {
  auto sending = send("/api/ios/auth/refresh-mobile-token", api::http::Method::Post,
                      device_fields(device).dump(), std::move(token), std::nullopt);
  auto object = co_await std::move(sending);
  if (!object) co_return unexpected(std::move(object.error()));
  auto fresh = string_at(*object, "token");
  if (!fresh) co_return unexpected(AccountFailure(AccountError::server("Unexpected response.")));
  co_return std::move(*fresh);
}

asio::awaitable<bool> AccountAPI::signOut(base::SecureString token,
                                          std::optional<Prover> prover) const {
  auto sending = send("/api/ios/auth/signout", api::http::Method::Post, std::string("{}"),
                      std::move(token), std::move(prover));
  auto object = co_await std::move(sending);
  // A 401 also counts as signed out, since the service no longer accepts the token; any other
  // failure, including a transport error, gives false.
  if (object) co_return true;
  const auto* account = std::get_if<AccountError>(&object.error());
  co_return account && account->kind() == AccountError::Kind::invalidCredentials;
}

asio::awaitable<Result<void, AccountFailure>> AccountAPI::deleteAccount(
    base::SecureString token) const {
  auto sending = send("/api/ios/user/delete-account", api::http::Method::Delete, std::nullopt,
                      std::move(token), std::nullopt);
  auto object = co_await std::move(sending);
  if (!object) co_return unexpected(std::move(object.error()));
  co_return Result<void, AccountFailure>{};
}

}  // namespace qv::browser_core
