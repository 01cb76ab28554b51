/*
 * Maps general API errors onto sign-in errors. HTTP errors keep status and message but have no
 * code; failed requests and unexpected answers both become RequestFailed, so callers can't tell
 * those two apart afterwards.
 */
#include "qv/api/error.hpp"
#include "qv/api/sign_in_error.hpp"

namespace qv::api::ios_auth {
namespace {

struct FromApi {
  IosError operator()(const ApiError::Http& e) const {
    return IosError::Backend{std::nullopt, e.message, e.status};
  }
  IosError operator()(const ApiError::RequestFailed& e) const {
    return IosError::RequestFailed{e.text};
  }
  IosError operator()(const ApiError::UnexpectedAnswer& e) const {
    return IosError::RequestFailed{e.text};
  }
};

}  // namespace

IosError IosError::from_api(const ApiError& error) {
  return std::visit(FromApi{}, error.kind());
}

}  // namespace qv::api::ios_auth
