/*
 * Runs a scripted HTTPS server inside the test process. The constructor makes a folder and a
 * certificate, registers one handler for GET, POST and DELETE, binds a free local port and listens
 * on its own thread. The handler records each request, then takes the next scripted answer and
 * plays it in its mode. Test and server threads share the scripts, the records and the release
 * flag under one mutex, and one condition variable announces both new records and the release.
 * Queue an answer before sending the request it is for.
 */
#include "https_fixture.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "test_certificate.hpp"

namespace qv::api_test_server {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// What the endless and huge bodies are made of, 64 KiB at a time.
const std::string& filler() {
  static const std::string block(64 * 1024, 'x');
  return block;
}

// mkdtemp fills in the X's within the string itself, so the pattern then holds the real folder
// name; an empty path means failure.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-api-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

HttpsFixture::HttpsFixture(std::size_t keep_alive_requests) {
  dir_ = make_temp_dir();
  if (dir_.empty()) {
    failure_ = "cannot make a temporary folder";
    return;
  }
  auto cert = make_test_certificate(dir_, {"localhost", "api.test"});
  if (!cert) {
    failure_ = cert.error();
    return;
  }
  ca_file_ = cert->cert_file;
  server_ = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
  if (!server_->is_valid()) {
    failure_ = "the TLS server cannot start";
    return;
  }
  server_->set_keep_alive_max_count(keep_alive_requests);
  // An idle kept connection holds the server's stop back this long.
  server_->set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Recorded seen{request.method, request.path, "", {}, request.body};
    if (auto mark = request.target.find('?'); mark != std::string::npos) {
      seen.query = request.target.substr(mark + 1);
    }
    for (const auto& [name, value] : request.headers) seen.headers[lower(name)] = value;
    // Recorded before the answer is played, so wait_for_requests also counts requests whose answer
    // hangs.
    record(std::move(seen));

    Scripted answer = next_answer();
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    switch (answer.mode) {
      case Scripted::Mode::Whole:
        response.set_content(answer.body, answer.content_type);
        break;
      case Scripted::Mode::Hang:
        wait_until_released();
        break;
      case Scripted::Mode::CutShort:
        // A body of {} promises 102 bytes: the call at offset 0 sends 2, the call at offset 2
        // returns false and ends the connection.
        response.set_content_provider(
            answer.body.size() + 100, answer.content_type,
            [body = answer.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset != 0 || body.empty()) return false;  // closes the connection
              sink.write(body.data(), body.size());
              return true;
            });
        break;
      case Scripted::Mode::StallBody:
        response.set_chunked_content_provider(answer.content_type,
                                              [this](std::size_t offset, httplib::DataSink& sink) {
                                                // Offset 0 sends one byte; the next call, at offset
                                                // 1, blocks its server thread until the destructor
                                                // releases it.
                                                if (offset == 0) {
                                                  sink.write("{", 1);
                                                  return true;
                                                }
                                                wait_until_released();
                                                return false;
                                              });
        break;
      case Scripted::Mode::Endless:
        response.set_chunked_content_provider(answer.content_type,
                                              [](std::size_t, httplib::DataSink& sink) {
                                                return sink.write(filler().data(), filler().size());
                                              });
        break;
      case Scripted::Mode::Huge:
        response.set_content_provider(answer.huge_bytes, answer.content_type,
                                      [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                        // length is what is still owed, so 100000 bytes go out as
                                        // 65536 and then 34464.
                                        return sink.write(filler().data(),
                                                          std::min(length, filler().size()));
                                      });
        break;
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    failure_ = "cannot bind the server";
    return;
  }
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Ends the wait below if listening fails at once, when is_running may never be seen as true.
    listen_ended_ = true;
  });
  // stop() only ends a server that already runs, so wait for it (a few microseconds).
  while (!server_->is_running() && !listen_ended_) std::this_thread::yield();
}

// The order matters: handlers blocked in wait_until_released must return before the server thread
// can be joined, and the server must outlive that thread. After a failed construction the checks
// skip whatever was never made.
HttpsFixture::~HttpsFixture() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string HttpsFixture::base_url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

void HttpsFixture::script(Scripted answer) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(answer));
}

std::vector<Recorded> HttpsFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// count is the total since the fixture started, not the number still to come, so requests that
// arrived earlier satisfy it at once.
bool HttpsFixture::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return requests_.size() >= count; });
}

Scripted HttpsFixture::next_answer() {
  std::lock_guard lock(mutex_);
  if (scripted_.empty()) return Scripted{};
  Scripted answer = std::move(scripted_.front());
  scripted_.pop_front();
  return answer;
}

void HttpsFixture::record(Recorded request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

// released_ is never reset, so calls after the release return at once.
void HttpsFixture::wait_until_released() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return released_; });
}

}  // namespace qv::api_test_server
