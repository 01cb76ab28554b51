#pragma once

// What the loopback listener makes of one request's bytes: the "GET" request line's target read
// as a browser's sign-in redirect (its path, state, code or error), and the answer sent back.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::account::in_app {

struct RedirectExpectation {
  std::string expected_path;
  std::string expected_state;
  std::string label;  // "Apple", "Google": for log lines only
  // Whether a redirect without a code means the user cancelled.
  std::function<bool(std::string_view error)> is_cancel;
};

struct RedirectOutcome {
  enum class Kind { Code, Cancelled, Failed };
  Kind kind = Kind::Code;
  std::string text;  // the code, or the error text of Failed
  friend bool operator==(const RedirectOutcome&, const RedirectOutcome&) = default;
};

enum class PageKind { Success, Cancelled, Failed };
std::string redirect_page(PageKind kind);

struct RedirectAnswer {
  std::string_view status;  // "200 OK" with an outcome, else "404 Not Found"
  std::string page;         // empty with 404
  std::optional<RedirectOutcome> outcome;
  // A target with a state that is not the expected path and state.
  bool other_state = false;
  // The error text of an expected redirect that brought no code.
  std::optional<std::string> error_without_code;
};

// The answer to a request whose bytes start with `request`. Only a "GET" of the expected path
// and state gives an outcome: its first "code", else its first "error" judged by `is_cancel`.
RedirectAnswer answer_redirect_request(std::string_view request,
                                       const RedirectExpectation& expectation);

// The HTTP/1.1 response of `answer`, which closes the connection.
std::string answer_bytes(const RedirectAnswer& answer);

}  // namespace qv::account::in_app
