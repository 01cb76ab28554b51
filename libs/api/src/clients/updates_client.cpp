/*
 * Sets up a new HTTP client per call and returns the builder's result unchanged.
 */
#include "qv/api/updates_client.hpp"

#include <chrono>

namespace qv::api {

Result<http::Client, ApiError> UpdatesClient::http() const {
  return http::client().user_agent(user_agent).connect_timeout(std::chrono::seconds(15)).build();
}

}  // namespace qv::api
