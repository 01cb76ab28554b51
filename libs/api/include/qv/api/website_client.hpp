#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "qv/api/error.hpp"
#include "qv/api/http.hpp"
#include "qv/api/resolve_hook.hpp"
#include "qv/base/result.hpp"

namespace qv::api {

// The client of the website host and the functions for links into the website.
// Immutable after `build`; its HTTP client may serve several threads at once.
class WebsiteClient {
 public:
  // The HTTP client's time-outs. The defaults are the product's.
  struct HttpSettings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
  };

  // An HTTP client with the user agent, a connect time-out of 10 s and a total time-out
  // of 20 s, names resolved by `hook` when one is given. `RequestFailed` if it cannot be
  // built.
  static Result<WebsiteClient, ApiError> build(std::string base_url, std::string user_agent,
                                               std::shared_ptr<ResolveHook> hook = nullptr);
  // The same with other time-outs.
  static Result<WebsiteClient, ApiError> build(std::string base_url, std::string user_agent,
                                               HttpSettings settings,
                                               std::shared_ptr<ResolveHook> hook = nullptr);
  static Result<WebsiteClient, ApiError> with_resolver(std::string base_url, std::string user_agent,
                                                       std::shared_ptr<ResolveHook> hook);

  // True when `link` is an absolute URL with the scheme, host and port of `base_url` (a
  // missing port counts as the scheme's default); path, query and fragment do not matter.
  bool is_own(std::string_view link) const;

  // `link` with every "lang" pair of its query replaced by one "lang" = `language` at the
  // end; other pairs, the path and the fragment stay. `UnexpectedAnswer` "the link {} is
  // not the website's" unless is_own.
  Result<std::string, ApiError> handoff_link(std::string_view link,
                                             std::string_view language) const;

  const std::string& base_url() const { return base_url_; }
  const http::Client& http() const { return http_; }

 private:
  WebsiteClient(std::string base_url, http::Client client)
      : base_url_(std::move(base_url)), http_(std::move(client)) {}

  std::string base_url_;
  http::Client http_;
};

}  // namespace qv::api
