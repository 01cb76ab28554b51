// Reads sign-in and account answers from arbitrary bytes: two bytes of HTTP status, one byte
// of reader flags, then the body (none when empty). Each reader must keep its stated rules,
// and a session's debug form must never show its token.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/api/account.hpp"
#include "qv/api/dates.hpp"
#include "qv/api/sign_in.hpp"
#include "qv/api/sign_in_values.hpp"

namespace {

using namespace qv::api::ios_auth;
namespace access = qv::api::access;
using qv::json::Value;

constexpr std::string_view kMarker = "Qv5ecretMarker";

bool succeeded(const Value* body) {
  return body && flag(*body, "success") == true;
}

void check_status_rules(std::uint16_t status, const Value* body, ReaderFlags flags) {
  auto checked = check_status(status, body, flags);
  if (status < 400 && !checked) std::abort();
  if (status >= 400 && checked) std::abort();
  if (!checked) (void)checked.error().text();

  auto profile = qv::api::ios_account::profile_answer(status, body);
  if (profile.has_value() != (status < 400 && succeeded(body))) std::abort();
  if (!profile) (void)profile.error().text();
  if (status >= 400 && !profile.error().is<IosError::Backend>()) std::abort();
}

void check_body_readers(const Value& body) {
  auto success = check_success(&body);
  if (success.has_value() != succeeded(&body)) std::abort();
  if (!success) (void)success.error().text();

  (void)backend_error(body);
  (void)refusal(400, body).text();

  for (bool snake : {false, true}) {
    (void)parse_user(body, snake);
    auto session = parse_session(body, snake);
    if (!session) continue;
    if (session->token.view() != text(body, "token").value_or("")) std::abort();
    // The debug form shows the marker only when the user's texts hold it.
    session->token.clear();
    const bool shown_anyway = fmt::format("{}", *session).find(kMarker) != std::string::npos;
    session->token = kMarker;
    if (!shown_anyway && fmt::format("{}", *session).find(kMarker) != std::string::npos) {
      std::abort();
    }
  }
}

// A readable date has one text form, and that text reads back as the same second.
void check_dates(const Value& body) {
  static constexpr std::array<std::string_view, 3> kKeys = {"expires_at", "expiresAt", "date"};
  (void)access::iso_date(body, kKeys);
  const Value* values[] = {&body, member(body, "expires_at")};
  for (const Value* value : values) {
    if (!value) continue;
    auto seconds = access::date_seconds(*value);
    if (!seconds) continue;
    if (*seconds < 0) std::abort();
    auto text = access::rfc3339(*seconds);
    if (!text) continue;
    if (access::unix_seconds(*text) != seconds) std::abort();
  }
  if (body.kind() == Value::Kind::String) (void)access::unix_seconds(body.as_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const ReaderFlags flags{.snake_case_keys = (data[2] & 1) != 0,
                          .rate_limit = (data[2] & 2) != 0,
                          .unauthorized = (data[2] & 4) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  if (text.empty()) {
    check_status_rules(status, nullptr, flags);
    return 0;
  }
  auto body = qv::json::parse(text);
  if (!body) return 0;
  check_status_rules(status, &*body, flags);
  check_body_readers(*body);
  check_dates(*body);
  return 0;
}
