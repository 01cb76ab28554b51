#pragma once

// What the message tests share: a host that records what the app would do, a run time on a
// thread of its own with a virtual clock, a store folder of the test's own, and the record
// over a local service (or over a port where nothing listens).

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/local_service/local_service.hpp"
#include "qv/messages/messages.hpp"
#include "virtual_clock.hpp"

namespace qv::messages::testing {

// 2027-01-15T08:00:00Z.
inline constexpr std::int64_t kNowSeconds = 1'800'000'000;
inline constexpr std::int64_t kNowMs = kNowSeconds * 1000;

class RecordingHost final : public Host {
 public:
  void emit_changed() override { ++changed; }
  bool is_main_window_active() override { return active.load(); }
  bool run_on_main(std::function<void()> work) override;
  void open_main_window() override { ++windows_opened; }
  Result<void, std::string> open_link(const std::string& url) override;
  std::optional<base::SecureString> token() override;

  // Runs the work queued to the "main thread" so far; how many ran.
  std::size_t run_main();
  std::vector<std::string> links() const;
  void set_token(std::optional<std::string> value);

  std::atomic<int> changed{0};
  std::atomic<bool> active{false};
  std::atomic<bool> main_accepts{true};
  std::atomic<int> windows_opened{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> main_;
  std::vector<std::string> links_;
  std::optional<std::string> token_;
};

class MessagesWorld {
 public:
  struct Options {
    // Start a local service for the record's website client.
    bool service = true;
    std::int64_t version_code = 100;
  };
  explicit MessagesWorld(Options options);
  MessagesWorld() : MessagesWorld(Options{}) {}
  ~MessagesWorld();

  RecordingHost& host() { return host_; }
  base::VirtualClock& clock() { return clock_; }
  qv::local_service::LocalService& service() { return *service_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path store() const { return folder_ / "messages.json"; }
  Services services();
  api::WebsiteClient website() const;

  // A record over `state` without its schedule.
  std::shared_ptr<Messages> make(State state = {}, Installation installation = {});
  // Runs `task` on the world's run time to its end.
  void run(asio::awaitable<void> task);
  // The requests to `path` so far.
  std::vector<qv::local_service::RecordedRequest> requests_to(const std::string& path) const;
  // Waits (generously) until `count` requests to `path` arrived.
  bool wait_for(const std::string& path, std::size_t count) const;
  // Lets the run time finish what it has queued now.
  void settle();

 private:
  Options options_;
  RecordingHost host_;
  base::VirtualClock clock_{kNowSeconds};
  std::filesystem::path folder_;
  std::unique_ptr<qv::local_service::LocalService> service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{2};
  std::thread thread_;
};

// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// A message object's text with the given members added to {"id", "kind": "news", "title"}.
std::string message_text(const std::string& id, const std::string& extra = "");
json::Value message_value(const std::string& id, const std::string& extra = "");

}  // namespace qv::messages::testing
