#include "qv/api/error_body.hpp"
#include "qv/api/http.hpp"

namespace qv::api::http {

Result<Response, ApiError> success(Response answer) {
  if (answer.status >= 200 && answer.status <= 299) return answer;
  // A body that could not be read counts as the empty text.
  const std::string body = answer.body ? std::move(*answer.body) : std::string();
  return unexpected(ApiError::http(answer.status, error_message(body)));
}

}  // namespace qv::api::http
