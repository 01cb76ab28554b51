/*
 * Treats HTTP 409 and 500 to 599 as retryable; an error without a status is not.
 */
#include "qv/vpn/request_retry.hpp"

namespace qv::vpn {

bool is_retryable(const api::ApiError& error) {
  const auto status = error.http_status();
  return status && (*status == 409 || (*status >= 500 && *status <= 599));
}

}  // namespace qv::vpn
