/*
 * Gives tests a complete world around Messages: a temporary folder, a local service if wanted, a
 * host that records calls, a clock moved by hand and one thread that runs the coroutines. Tests
 * start a task with run, which waits for its end, or spawn it and use wait_for or settle. Work
 * meant for the main thread is queued by the host until the test calls run_main on its own thread.
 */
#include "messages_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "qv/system_trust/system_trust.hpp"

namespace qv::messages::testing {

bool RecordingHost::run_on_main(std::function<void()> work) {
  // Refused work is not queued, so a later run_main does not find it.
  if (!main_accepts.load()) return false;
  std::lock_guard lock(mutex_);
  main_.push_back(std::move(work));
  return true;
}

Result<void, std::string> RecordingHost::open_link(const std::string& url) {
  std::lock_guard lock(mutex_);
  links_.push_back(url);
  return {};
}

std::optional<base::SecureString> RecordingHost::token() {
  std::lock_guard lock(mutex_);
  if (!token_) return std::nullopt;
  return base::SecureString(*token_);
}

std::size_t RecordingHost::run_main() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but run without it, since a step may call host methods that lock
    // the same mutex. Work queued by a step waits for the next run_main.
    work.swap(main_);
  }
  for (auto& step : work) step();
  return work.size();
}

std::vector<std::string> RecordingHost::links() const {
  std::lock_guard lock(mutex_);
  return links_;
}

void RecordingHost::set_token(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  token_ = std::move(value);
}

MessagesWorld::MessagesWorld(Options options)
    : options_(options), work_(asio::make_work_guard(io_)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-messages-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so the string itself becomes the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  folder_ = pattern;
  if (options_.service) {
    qv::local_service::LocalService::Options service_options;
    service_options.state_dir = folder_ / "service";
    auto started = qv::local_service::LocalService::start(std::move(service_options));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    service_ = std::move(*started);
    system_trust::trust_only(service_->ca_file());
  }
  // The work guard keeps run from returning while nothing is queued.
  thread_ = std::thread([this] { io_.run(); });
}

MessagesWorld::~MessagesWorld() {
  // The order matters: the io thread ends first, then the blocking work, and only then do the
  // service and the folder go, which both may still have been using.
  work_.reset();
  io_.stop();
  thread_.join();
  blocking_.join();
  if (service_) service_->stop();
  std::error_code ignored;
  // The owner's rights are added back in case a test took them away, which could keep the folder
  // from being removed.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(folder_, ignored);
}

Services MessagesWorld::services() {
  auto executor = io_.get_executor();
  return Services{
      .host = host_,
      .executor = executor,
      .blocking = blocking_,
      .spawn =
          [executor](asio::awaitable<void> task) {
            asio::co_spawn(executor, std::move(task), asio::detached);
          },
      .clock = clock_,
      .wall_clock = clock_,
  };
}

api::WebsiteClient MessagesWorld::website() const {
  // Without a service the client points at loopback port 1, so that requests fail instead of
  // reaching a real server.
  const std::string base = service_ ? service_->base_url() : "https://127.0.0.1:1";
  auto client = api::WebsiteClient::build(base, "QuorvelVPN/2.0.4 (macOS)");
  if (!client) std::abort();
  return std::move(*client);
}

std::shared_ptr<Messages> MessagesWorld::make(State state, Installation installation) {
  // Zero counts as not given, so a test cannot ask for version code 0 unless the options say so
  // too.
  if (installation.version_code == 0) installation.version_code = options_.version_code;
  return std::make_shared<Messages>(services(), store(), website(), std::move(installation),
                                    std::move(state));
}

void MessagesWorld::run(asio::awaitable<void> task) {
  // Must not be called on the io thread, which would then wait for a task only it can run. get
  // rethrows what the task threw.
  auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end";
    std::abort();
  }
  done.get();
}

std::vector<qv::local_service::RecordedRequest> MessagesWorld::requests_to(
    const std::string& path) const {
  std::vector<qv::local_service::RecordedRequest> found;
  // Needs a world made with the service; the pointer is not checked.
  for (auto& request : service_->requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

bool MessagesWorld::wait_for(const std::string& path, std::size_t count) const {
  // Real time, not the virtual clock, because the service answers in real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests_to(path).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void MessagesWorld::settle() {
  std::promise<void> done;
  // Runs after the handlers queued before it, but does not wait for work that those queue in turn.
  asio::post(io_, [&done] { done.set_value(); });
  done.get_future().wait();
}

// A file that cannot be opened gives an empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// extra is raw JSON without the leading comma: "notify":true is added as ,"notify":true before the
// closing brace. Nothing is escaped, so a quote in id would break the text.
std::string message_text(const std::string& id, const std::string& extra) {
  return R"({"id":")" + id + R"(","kind":"news","title":"Title )" + id + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

json::Value message_value(const std::string& id, const std::string& extra) {
  auto value = json::parse(message_text(id, extra));
  if (!value) std::abort();
  return std::move(*value);
}

}  // namespace qv::messages::testing
