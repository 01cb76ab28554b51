#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::testing {

// One request as the local service received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text, without '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// An answer scripted by a test for the next request to one method and path.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang = false;                   // never answer (until the service stops)
};

// The project's stand-in for the service's APIs: an HTTPS server on a test CA made at start.
// Thread-safe; requests are served on the server's own threads.
class LocalService {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;            // 0 picks a free port
    std::filesystem::path state_dir;   // CA, server key and certificate are written here
    std::vector<std::string> host_names;  // extra DNS names for the server certificate
  };

  virtual ~LocalService() = default;

  static Result<std::unique_ptr<LocalService>, std::string> start(Options options);

  virtual std::uint16_t port() const = 0;
  // "https://127.0.0.1:<port>"
  virtual std::string base_url() const = 0;
  // PEM file of the CA that signed the server certificate.
  virtual std::filesystem::path ca_file() const = 0;

  // Answers the next request to `method` and `path` with `answer` instead of the service's
  // own logic; several scripts for one path are used in order.
  virtual void script(const std::string& method, const std::string& path, ScriptedAnswer answer) = 0;
  // Every request received so far, in order.
  virtual std::vector<RecordedRequest> requests() const = 0;
  virtual void clear_requests() = 0;

  virtual void stop() = 0;
};

}  // namespace qv::testing
