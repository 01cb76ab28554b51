/*
 * Turns a browser's raw redirect request into a sign-in outcome and the page to show for it.
 * answer_redirect_request cuts the target out of the request line, decodes its query and compares
 * path and state with the expectation before it looks at code or error. answer_bytes then writes
 * the resulting status and page as an HTTP response. Nothing is kept between requests.
 */
#include "qv/account/redirect_request.hpp"

#include <fmt/format.h>

#include "qv/api/form.hpp"
#include "qv/api/request_target.hpp"
#include "qv/api/utf8_lossy.hpp"

namespace qv::account::in_app {
namespace {

// The target of a "GET " request line; empty for anything else.
std::string_view get_target(std::string_view request) {
  const std::string_view line = request.substr(0, request.find('\n'));
  if (!line.starts_with("GET ")) return {};
  const std::string_view rest = line.substr(4);
  return rest.substr(0, rest.find(' '));
}

// The first value of each name a redirect carries.
struct RedirectQuery {
  std::optional<std::string> state, code, error;
};

RedirectQuery read_query(const std::optional<std::string>& query) {
  RedirectQuery read;
  if (!query) return read;
  for (auto& [name, value] : api::form::decode_pairs(*query)) {
    std::optional<std::string>* slot = name == "state"   ? &read.state
                                       : name == "code"  ? &read.code
                                       : name == "error" ? &read.error
                                                         : nullptr;
    // Only an empty slot is filled, so a repeated name keeps its first value: state=a&state=b
    // reads as a. A name with an empty value still fills its slot.
    if (slot != nullptr && !*slot) *slot = std::move(value);
  }
  return read;
}

}  // namespace

RedirectAnswer answer_redirect_request(std::string_view request,
                                       const RedirectExpectation& expectation) {
  RedirectAnswer answer;
  // Holds for every early return below, so a request that fails a check leaves with a 404 and no
  // page or outcome set.
  answer.status = "404 Not Found";
  const auto target = api::read_request_target(get_target(api::utf8_lossy(request)));
  if (!target) return answer;
  RedirectQuery query = read_query(target->query);
  if (target->path != expectation.expected_path || query.state != expectation.expected_state) {
    answer.other_state = query.state.has_value();
    return answer;
  }
  answer.status = "200 OK";
  // A code wins when the redirect carries both a code and an error.
  if (query.code) {
    answer.page = redirect_page(PageKind::Success);
    answer.outcome = RedirectOutcome{RedirectOutcome::Kind::Code, std::move(*query.code)};
    return answer;
  }
  std::string error = query.error.value_or("");
  if (expectation.is_cancel(error)) {
    answer.page = redirect_page(PageKind::Cancelled);
    answer.outcome = RedirectOutcome{RedirectOutcome::Kind::Cancelled, {}};
  } else {
    answer.page = redirect_page(PageKind::Failed);
    answer.outcome = RedirectOutcome{RedirectOutcome::Kind::Failed, error};
  }
  // Moved last because the failed outcome above takes its own copy. The text is empty when the
  // redirect had neither code nor error.
  answer.error_without_code = std::move(error);
  return answer;
}

std::string answer_bytes(const RedirectAnswer& answer) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      answer.status, answer.page.size(), answer.page);
}

std::string redirect_page(PageKind kind) {
  struct Texts {
    std::string_view heading, paragraph;
  };
  const Texts texts = [&]() -> Texts {
    switch (kind) {
      case PageKind::Success:
        return {"Return to Quorvel",
                "Go back to the Quorvel app to finish signing in. You can close this tab."};
      case PageKind::Cancelled:
        return {"Sign-in cancelled", "Nothing was changed. Return to Quorvel to try again."};
      case PageKind::Failed:
        break;
    }
    // Reached for Failed and for a value outside the enum, so the lambda returns on each path.
    return {"Sign-in didn't finish", "Return to Quorvel to see what happened and try again."};
  }();
  // fmt reads single braces as fields, so the CSS braces are doubled and only the two {} take
  // text. The texts go in without HTML escaping, which works because they are the literals above.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Quorvel</title><style>"
      "html,body{{height:100%;margin:0}}"
      "body{{background:#0b0b0f;color:#fafafa;font:16px/1.5 system-ui,-apple-system,sans-serif;"
      "display:flex;align-items:center;justify-content:center}}"
      "main{{max-width:28rem;padding:2rem;text-align:center}}"
      "h1{{font-size:1.75rem;background:linear-gradient(135deg,#fa7d29,#ff5722);"
      "-webkit-background-clip:text;background-clip:text;color:transparent}}"
      "p{{color:#d4d4d8}}</style></head>"
      "<body><main><h1>{}</h1><p>{}</p></main></body></html>\n",
      texts.heading, texts.paragraph);
}

}  // namespace qv::account::in_app
