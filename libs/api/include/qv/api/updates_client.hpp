#pragma once

#include <string>

#include "qv/api/error.hpp"
#include "qv/api/http.hpp"
#include "qv/base/result.hpp"

namespace qv::api {

// Makes the HTTP clients of the update check.
struct UpdatesClient {
  std::string url;  // the update-check endpoint; not used by `http`
  std::string user_agent;

  // A new client: the user agent, a connect time-out of 15 s, no total time-out.
  Result<http::Client, ApiError> http() const;
};

}  // namespace qv::api
