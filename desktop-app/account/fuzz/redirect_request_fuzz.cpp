// Reads arbitrary bytes as a request to the loopback sign-in listener. An answer has an outcome
// exactly when it is "200 OK" with a page; an outcome's code or error is UTF-8 text that a
// browser's redirect carrying it reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/account/redirect_request.hpp"
#include "qv/api/form.hpp"
#include "qv/base/utf8.hpp"

namespace {

using qv::account::in_app::RedirectAnswer;
using qv::account::in_app::RedirectExpectation;
using Kind = qv::account::in_app::RedirectOutcome::Kind;

void check(const RedirectAnswer& answer, const RedirectExpectation& expectation) {
  const bool served = answer.status == "200 OK";
  if (served != answer.outcome.has_value() || served == answer.page.empty()) std::abort();
  if (served && answer.other_state) std::abort();
  if (!served) return;
  const bool has_code = answer.outcome->kind == Kind::Code;
  if (has_code == answer.error_without_code.has_value()) std::abort();
  if (!qv::base::is_utf8(answer.outcome->text)) std::abort();

  const std::string name = has_code ? "code" : "error";
  const std::string value = has_code ? answer.outcome->text : *answer.error_without_code;
  const std::string again =
      "GET " + expectation.expected_path + "?" +
      qv::api::form::encode_pairs({{"state", expectation.expected_state}, {name, value}}) +
      " HTTP/1.1\r\n\r\n";
  const RedirectAnswer reread = answer_redirect_request(again, expectation);
  if (reread.outcome != answer.outcome || reread.error_without_code != answer.error_without_code) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  static const RedirectExpectation expectations[] = {
      {"/apple", "S", "Apple", [](std::string_view error) { return error.empty(); }},
      {"/", "S", "Google", [](std::string_view) { return true; }},
  };
  for (const auto& expectation : expectations) {
    check(answer_redirect_request(request, expectation), expectation);
  }
  return 0;
}
