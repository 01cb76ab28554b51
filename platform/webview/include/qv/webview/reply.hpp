#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qv/base/result.hpp"
#include "qv/json/codec.hpp"

// The one-shot answer to a page's call. Whoever holds it answers once, from any thread: a value
// resolves the page's promise, an error (a text or a refusal record) rejects it. A Reply dropped
// without an answer rejects the promise with "the command ended without an answer", so a page
// never waits for a handler that forgot it.

namespace qv::webview {

using Outcome = Result<json::Json, json::Json>;

inline constexpr std::string_view kNoAnswer = "the command ended without an answer";

class Reply {
 public:
  using Deliver = std::function<void(Outcome)>;

  Reply() = default;
  explicit Reply(Deliver deliver);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(json::Json value);
  void reject(json::Json error);
  // Resolves or rejects as the outcome says.
  void answer(Outcome outcome);

  // False once answered or moved from.
  explicit operator bool() const { return static_cast<bool>(deliver_); }

 private:
  Deliver deliver_;
};

}  // namespace qv::webview
