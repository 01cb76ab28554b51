#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace qv::api_test_server {

// One request as the server received it.
struct Recorded {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw, without '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// How the server answers one request.
struct Scripted {
  enum class Mode {
    Whole,      // head and body
    Hang,       // nothing at all until the fixture ends
    CutShort,   // the head promises more body than is sent, then the connection closes
    StallBody,  // the head and the first byte of a chunked body, then nothing
    Endless,    // a chunked body that never ends, as fast as the client reads it
    Huge        // a body of `huge_bytes` bytes, made as it is sent
  };
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::Whole;
  std::size_t huge_bytes = 0;
};

inline Scripted answer(int status, std::string body, Scripted::Mode mode = Scripted::Mode::Whole) {
  Scripted out;
  out.status = status;
  out.body = std::move(body);
  out.mode = mode;
  return out;
}

// An HTTPS server on 127.0.0.1 with a fresh self-signed certificate (for 127.0.0.1,
// "localhost" and "api.test"). It records every request and answers them in order with
// the scripted answers, then with 200 "{}". Requests are served on the server's threads.
class HttpsFixture {
 public:
  // `keep_alive_requests`: how many requests one connection serves before the server closes it.
  explicit HttpsFixture(std::size_t keep_alive_requests = 1);
  ~HttpsFixture();
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  // Empty when the server runs; otherwise why it does not.
  const std::string& failure() const { return failure_; }

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port>"
  std::string base_url(const std::string& host = "127.0.0.1") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void script(Scripted answer);
  std::vector<Recorded> requests() const;
  // Waits until `count` requests have arrived; false after 10 seconds.
  bool wait_for_requests(std::size_t count) const;

 private:
  Scripted next_answer();
  void record(Recorded request);
  void wait_until_released();

  std::string failure_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Scripted> scripted_;
  std::vector<Recorded> requests_;
  bool released_ = false;
};

}  // namespace qv::api_test_server
