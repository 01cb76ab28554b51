/*
 * Decodes the account's JSON records into their C++ types and turns the status and text of a
 * native Apple sign-in into an AppleOutcome. The record codecs share one course: open the value,
 * declare the fields, then call finish and return the record only if that succeeds. An AuthStep
 * takes two passes over the same object, first for its "step" tag and then for the fields of the
 * variant that the tag selects.
 */
#include "qv/account/records.hpp"

#include <array>
#include <limits>

namespace qv::json {
namespace {

using account::AuthStep;

// The position of a name is the case number in the AuthStep codec, so "needs_terms" at index 2
// selects NeedsTerms. Changing the order means changing that switch too; a name added at the end
// without its own case would be read as DeviceLimit.
constexpr std::array<std::string_view, 4> kStepNames = {"signed_in", "needs_profile", "needs_terms",
                                                        "device_limit"};

// The "step" tag of an AuthStep object; other keys stay for the variant's reader.
Result<std::size_t> read_step(const Value& v) {
  // Opened for its check alone: no fields are declared on this reader, and the loop below looks
  // for the tag itself.
  auto opened = RecordReader::open(v, "internally tagged enum AuthStep");
  if (!opened) return unexpected(std::move(opened.error()));
  const Value* step = nullptr;
  // The loop goes on after finding the tag, so a second "step" is reported as a duplicate at its
  // own position instead of being ignored.
  for (const auto& [key, member] : v.as_object()) {
    if (key != "step") continue;
    if (step) return unexpected(duplicate_field("step", member.position()));
    step = &member;
  }
  if (!step) return unexpected(missing_field("step", v.position()));
  if (step->kind() != Value::Kind::String) {
    return unexpected(invalid_type(*step, "variant identifier"));
  }
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    if (step->as_string() == kStepNames[i]) return i;
  }
  return unexpected(unknown_variant(step->as_string(), kStepNames, step->position()));
}

// Reads the fields of one variant. The declare callback names them on the open reader, and a
// failure among them comes out at finish, so it must run before that call and the result is
// wrapped only after it.
template <class T, class Declare>
Result<AuthStep> read_variant(const Value& v, std::string_view name, Declare declare) {
  auto reader = RecordReader::open(v, name);
  if (!reader) return unexpected(std::move(reader.error()));
  T out{};
  declare(*reader, out);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return AuthStep{std::move(out)};
}

}  // namespace

Result<account::AppUser> Codec<account::AppUser>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct AppUser");
  if (!reader) return unexpected(std::move(reader.error()));
  account::AppUser out;
  reader->required("id", out.id).required("email", out.email).optional("fullName", out.full_name);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Result<account::LimitDevice> Codec<account::LimitDevice>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct LimitDevice");
  if (!reader) return unexpected(std::move(reader.error()));
  account::LimitDevice out;
  // A device can be listed by its id alone; the descriptive fields may be missing.
  reader->required("id", out.id)
      .optional("name", out.name)
      .optional("osInfo", out.os_info)
      .optional("lastSeen", out.last_seen);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Result<AuthStep> Codec<AuthStep>::read(const Value& v) {
  auto step = read_step(v);
  if (!step) return unexpected(std::move(step.error()));
  switch (*step) {
    case 0:
      return read_variant<AuthStep::SignedIn>(v, "struct SignedIn", [](auto& r, auto& out) {
        r.required("token", out.token).required("user", out.user);
      });
    case 1:
      return read_variant<AuthStep::NeedsProfile>(v, "struct NeedsProfile", [](auto& r, auto& out) {
        r.required("signupTicket", out.signup_ticket).required("email", out.email);
      });
    case 2:
      return read_variant<AuthStep::NeedsTerms>(v, "struct NeedsTerms", [](auto& r, auto& out) {
        r.required("signupTicket", out.signup_ticket)
            .defaulted("provider", out.provider)
            .required("email", out.email)
            .optional("suggestedName", out.suggested_name);
      });
    // Stands for index 3 only, since read_step returns an error for a tag outside the table.
    default:
      return read_variant<AuthStep::DeviceLimit>(v, "struct DeviceLimit", [](auto& r, auto& out) {
        r.required("deviceTicket", out.device_ticket)
            .defaulted("maxDevices", out.max_devices)
            .defaulted("nonReusableSlots", out.non_reusable_slots)
            .defaulted("devices", out.devices);
      });
  }
}

Result<account::AppleCredential> Codec<account::AppleCredential>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct AppleCredential");
  if (!reader) return unexpected(std::move(reader.error()));
  account::AppleCredential out;
  // Apple gives the email and name only the first time a user authorizes an app, so a later
  // credential may hold just the token.
  reader->required("identityToken", out.identity_token)
      .optional("email", out.email)
      .optional("fullName", out.full_name);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

}  // namespace qv::json

namespace qv::account {
namespace {

// "{code}: {message}" of the native failure object; unreadable parts take their defaults.
std::string failure_message(std::string_view text) {
  // These values remain when the text cannot be parsed or is not an object, giving "0: ". An
  // object with code 1001 and message "x" gives "1001: x".
  std::int64_t code = 0;
  std::string message;
  auto parsed = json::parse(text);
  if (parsed && parsed->kind() == json::Value::Kind::Object) {
    for (const auto& [key, member] : parsed->as_object()) {
      // A code written as a string is skipped, and a number that does not fit a signed 64-bit
      // integer leaves the value as it was. If a key is repeated, its last usable value wins.
      if (key == "code" && member.kind() == json::Value::Kind::Number) {
        if (auto n = member.as_i64()) code = *n;
      } else if (key == "message" && member.kind() == json::Value::Kind::String) {
        message = member.as_string();
      }
    }
  }
  return std::to_string(code) + ": " + message;
}

}  // namespace

// The status decides how the text is read: as a credential for 0, not at all for 1, and as a
// failure object for the rest. A credential that cannot be decoded is returned as a JSON error,
// not as a Failed outcome.
json::Result<AppleOutcome> AppleOutcome::read(int status, std::string_view text) {
  switch (status) {
    case 0: {
      auto credential = json::from_text<AppleCredential>(text);
      if (!credential) return unexpected(std::move(credential.error()));
      return AppleOutcome{Granted{std::move(*credential)}};
    }
    case 1:
      return AppleOutcome{Replaced{}};
    case 2:
      return AppleOutcome{NoWindow{failure_message(text)}};
    // Takes in every other status, negative ones included.
    default:
      return AppleOutcome{Failed{failure_message(text)}};
  }
}

}  // namespace qv::account
