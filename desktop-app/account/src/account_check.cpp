/*
 * Reads the user's profile from the service, caches its name and plan, and answers the window with
 * the subscription's status. account_check copies the token, sends the request with it and parses
 * the answer through the codecs. It stores the details only if the same token is still the
 * account's, then lets the change flag decide whether "account-changed" is emitted. When signed
 * out it answers null without a request.
 */
#include "qv/account/account_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "qv/account/in_app.hpp"
#include "qv/account/session.hpp"
#include "qv/account/steps.hpp"
#include "qv/base/log.hpp"

namespace qv::json {

// The chained field reads return no error themselves. A failure comes out of finish(), so `out`
// may be given back only after that check.
Result<account::DesktopPlan> Codec<account::DesktopPlan>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct DesktopPlan");
  if (!reader) return unexpected(std::move(reader.error()));
  account::DesktopPlan out;
  reader->required("planName", out.plan_name)
      .required("planCode", out.plan_code)
      .required("status", out.status)
      .optional("currentPeriodEnd", out.current_period_end)
      .required("daysRemaining", out.days_remaining);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Result<account::DesktopProfile> Codec<account::DesktopProfile>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct DesktopProfile");
  if (!reader) return unexpected(std::move(reader.error()));
  account::DesktopProfile out;
  reader->required("email", out.email)
      .optional("fullName", out.full_name)
      .optional("subscription", out.subscription);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Result<account::ProfileBody> Codec<account::ProfileBody>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct ProfileBody");
  if (!reader) return unexpected(std::move(reader.error()));
  account::ProfileBody out;
  reader->required("success", out.success).required("user", out.user);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

}  // namespace qv::json

namespace qv::account {
namespace {

constexpr std::string_view kCheckLog = "account";

// The unsigned char parameter matters: isspace is undefined for negative values, which bytes of
// UTF-8 text can be as plain char. Empty text counts as blank.
bool is_blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

json::Json status_json(const DesktopProfile& profile) {
  json::Json out = json::Json::object();
  out["type"] = "valid";
  if (!profile.subscription) {
    // A user without a subscription is still "valid"; the key is present with null.
    out["subscription"] = nullptr;
    return out;
  }
  const DesktopPlan& plan = *profile.subscription;
  json::Json subscription = json::Json::object();
  subscription["planCode"] = plan.plan_code;
  subscription["status"] = plan.status;
  // A plan without an end date gives "", so "expiresAt" is a string whenever there is a
  // subscription object.
  subscription["expiresAt"] = plan.current_period_end.value_or("");
  out["subscription"] = std::move(subscription);
  return out;
}

// Announces details that changed since the last announcement, once.
void announce_changed_details(Host& host, Account& account) {
  // The flag is taken before the user is looked up, so a change found while signed out is used up
  // without an event.
  if (!account.take_details_changed()) return;
  auto user = profile(account);
  if (!user) return;
  base::log::info(kCheckLog, "profile read: plan {}, name given: {}",
                  user->plan_name.value_or("none"), user->full_name.has_value());
  emit_account_changed(host, &*user);
}

}  // namespace

Details details_of(const DesktopProfile& profile) {
  Details details;
  // A name of blanks only is treated as not given, while any other name is kept untrimmed: "  "
  // gives none, " Ann " stays " Ann ".
  if (profile.full_name && !is_blank(*profile.full_name)) details.full_name = profile.full_name;
  if (profile.subscription) details.plan_name = profile.subscription->plan_name;
  return details;
}

namespace in_app {

asio::awaitable<CommandResult> account_check(Host& host, Account& account) {
  std::optional<base::SecureString> token = account.token();
  if (!token) {
    announce_changed_details(host, account);
    co_return json::Json(nullptr);
  }
  // A second copy, because the request takes its bearer by move and `token` is still needed for
  // the comparison after the answer.
  std::optional<base::SecureString> bearer = *token;
  std::optional<std::string> no_body;
  std::string path = "/api/user/profile-data";
  auto answer = co_await exchange(account, api::http::Method::Get, std::move(path),
                                  std::move(no_body), std::move(bearer));
  if (!answer) co_return unexpected(std::move(answer.error()));
  // Any status but 200 is an error, other 2xx answers included, and its body is not read.
  if (answer->status != 200) {
    co_return unexpected(AppError(AppError::Api{api::ApiError::http(
        answer->status, fmt::format("Failed to fetch profile ({})", answer->status))}));
  }
  auto parsed = json::parse(answer->body);
  // Broken JSON and JSON of the wrong shape are joined into one result, so both end as the same
  // request_failed error below.
  auto body = parsed ? json::Codec<ProfileBody>::read(*parsed)
                     : Result<ProfileBody, json::Error>(unexpected(std::move(parsed.error())));
  if (!body) {
    co_return unexpected(
        AppError(AppError::Api{api::ApiError::request_failed(body.error().text())}));
  }
  // A sign-out or a new sign-in while the request ran keeps its own details.
  if (account.token() == token) account.set_details(details_of(body->user));
  // Runs even when the details were not stored, since the flag may still be up from an earlier
  // change.
  announce_changed_details(host, account);
  co_return status_json(body->user);
}

}  // namespace in_app
}  // namespace qv::account
