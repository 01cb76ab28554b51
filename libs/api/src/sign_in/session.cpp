/*
 * Turns the JSON answer of a sign-in into a Session. parse_session checks the two members it can't
 * do without, then hands the user object to parse_user, which fills what it can read and leaves
 * the rest unset. The flag for snake case keys decides only which spelling is tried first; the
 * other still serves as the fallback.
 */
#include "qv/api/sign_in.hpp"
#include "qv/api/sign_in_values.hpp"

namespace qv::api::ios_auth {
namespace {

// The value of the preferred key when it is present and not null, else the other key's.
const json::Value* either(const json::Value& object, std::string_view preferred,
                          std::string_view other) {
  const json::Value* value = member(object, preferred);
  if (value != nullptr && !value->is_null()) return value;
  return member(object, other);
}

}  // namespace

User parse_user(const json::Value& user, bool snake_case_keys) {
  User out;
  out.id = text(user, "id");
  out.email = text(user, "email");

  const auto name_keys =
      snake_case_keys ? std::pair{"full_name", "fullName"} : std::pair{"fullName", "full_name"};
  // The kind is checked after the choice of key, so a preferred key of the wrong kind blocks the
  // fallback: with camel case first, {"fullName":5,"full_name":"A"} gives no name, while a null in
  // place of the 5 gives "A".
  if (const json::Value* v = either(user, name_keys.first, name_keys.second);
      v != nullptr && v->kind() == json::Value::Kind::String) {
    out.full_name = v->as_string();
  }

  const auto verified_keys = snake_case_keys ? std::pair{"email_verified", "emailVerified"}
                                             : std::pair{"emailVerified", "email_verified"};
  if (const json::Value* v = either(user, verified_keys.first, verified_keys.second);
      v != nullptr && v->kind() == json::Value::Kind::Bool) {
    out.email_verified = v->as_bool();
  }
  return out;
}

Result<Session, IosError> parse_session(const json::Value& body, bool snake_case_keys) {
  // Both kinds must be known before as_string and parse_user run. The user object may be empty, as
  // parse_user reports no error.
  const json::Value* token = member(body, "token");
  const json::Value* user = member(body, "user");
  if (token == nullptr || token->kind() != json::Value::Kind::String || user == nullptr ||
      user->kind() != json::Value::Kind::Object) {
    return unexpected(IosError::UnexpectedAnswer{});
  }
  // Straight from the document into the wiping buffer: no plain copy on the way.
  return Session{base::SecureString(token->as_string()), parse_user(*user, snake_case_keys)};
}

}  // namespace qv::api::ios_auth
