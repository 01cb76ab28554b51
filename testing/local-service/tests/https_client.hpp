#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::local_service {

// One HTTPS exchange made with libcurl, trusting only the given CA file.
struct HttpsRequest {
  std::string method = "POST";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::filesystem::path ca_file;
  std::vector<std::string> resolve;  // "host:port:address" entries
  std::chrono::milliseconds timeout{10000};
};

struct HttpsAnswer {
  long status = 0;  // 0 when no answer arrived
  std::string body;
  std::string head;   // the answer's head lines as received
  std::string error;  // libcurl's text when the exchange failed
};

HttpsAnswer send_https(const HttpsRequest& request);

}  // namespace qv::local_service
