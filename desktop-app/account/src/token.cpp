/*
 * Turns the text of a desktop token into a Session. from_token cuts out the payload, decodes it
 * and hands the text to the codec above it, which fills Claims field by field. A step that fails
 * ends the call with an invalid_token error saying what was wrong.
 */
#include "qv/account/token.hpp"

#include <fmt/format.h>

#include "qv/base/encoding.hpp"

namespace qv::json {

Result<account::Claims> Codec<account::Claims>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct Claims");
  if (!reader) return unexpected(std::move(reader.error()));
  account::Claims out;
  reader->required("userId", out.user_id)
      .required("email", out.email)
      .required("deviceFingerprint", out.device_fingerprint)
      .required("type", out.type)
      .required("exp", out.exp)
      .optional("planCode", out.plan_code);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

}  // namespace qv::json

namespace qv::account {

Result<Session, AppError> from_token(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return unexpected(AppError::invalid_token("not a JWT"));
  std::string_view payload = token.substr(first_dot + 1);
  // Without a second dot, find gives npos and the whole rest is taken, so "h.p.s" and "h.p" both
  // yield "p".
  payload = payload.substr(0, payload.find('.'));

  auto decoded = base::base64url_decode_secret(payload);
  if (!decoded) {
    return unexpected(
        AppError::invalid_token(fmt::format("payload: {}", base::describe(decoded.error()))));
  }
  // This only views the bytes held by decoded, which must therefore outlive the parsing.
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto claims = json::from_text<Claims>(text);
  if (!claims) {
    return unexpected(AppError::invalid_token(fmt::format("claims: {}", claims.error().text())));
  }
  if (claims->type != "desktop") {
    return unexpected(
        AppError::invalid_token(fmt::format("a {} token, not a desktop one", claims->type)));
  }
  return Session{.token = base::SecureString(token), .claims = std::move(*claims)};
}

}  // namespace qv::account
