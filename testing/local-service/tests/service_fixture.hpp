#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "https_client.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// A running service on a free port with its CA in a temporary folder, and a client for it.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(LocalService::Options options) {
    if (service_) service_->stop();
    auto started = LocalService::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error();
    service_ = std::move(*started);
  }

  HttpsRequest request(const std::string& method, const std::string& path_and_query,
                       const std::string& body = {},
                       const std::string& token = "user-token") const {
    HttpsRequest request;
    request.method = method;
    request.url = service_->base_url() + path_and_query;
    request.body = body;
    request.ca_file = service_->ca_file();
    if (!body.empty()) request.headers.push_back("Content-Type: application/json");
    if (!token.empty()) request.headers.push_back("Authorization: Bearer " + token);
    return request;
  }

  HttpsAnswer post(const std::string& path, const nlohmann::json& body,
                   const std::string& token = "user-token") const {
    return send_https(request("POST", path, body.dump(), token));
  }

  std::unique_ptr<LocalService> service_;
};

// The body of an answer as JSON; a body that does not parse fails the test.
inline nlohmann::json json_of(const HttpsAnswer& answer) {
  nlohmann::json value = nlohmann::json::parse(answer.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << answer.body;
  return value;
}

}  // namespace qv::local_service
