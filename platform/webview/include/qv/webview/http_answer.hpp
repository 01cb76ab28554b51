#pragma once

#include <string>
#include <utility>
#include <vector>

// One answer to a request of the page, whatever carries it (the window's schemes, a driver's
// routed requests).

namespace qv::webview {

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace qv::webview
