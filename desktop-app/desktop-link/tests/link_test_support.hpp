/*
 * Runs a Link on the test's own thread, between a ScriptedNative below and a RecordingSink above.
 * A test starts a request with begin, which polls until the request waits for its native answer;
 * answering the kept completion and polling again with run_ready lets it finish. exchange does the
 * whole round in one call. The free functions at the end build the compact JSON text that a test
 * feeds in as the core's answer or event.
 */
#pragma once

// A native layer whose answers the test gives, a link on a virtual clock, and the lines the
// core would write.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_stub.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/ipc/messages.hpp"
#include "recording_sink.hpp"
#include "virtual_clock.hpp"

namespace qv::desktop_link::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "qv-link-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so path_ is taken from name only
    // afterwards.
    if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
  }
  ~TempFolder() {
    std::error_code error;
    // A test may have taken away rights on the folder, and remove_all could not list it then. The
    // error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keeps every send's completion for the test to answer; every other operation answers 1.
class ScriptedNative final : public native_vpn::testing::NativeStub {
 public:
  void send(std::string message, native_vpn::Completion done) override {
    sent.push_back(std::move(message));
    pending.push_back(std::move(done));
  }

  // Answers the oldest send still waiting.
  void answer(std::int32_t code, std::optional<std::string> message) {
    // On an empty queue ASSERT_FALSE records a failure and returns, so front() is not reached.
    // Only pending shrinks: after two sends and one answer, sent still holds 2 messages and
    // pending 1.
    ASSERT_FALSE(pending.empty());
    pending.front().complete(code, std::move(message));
    pending.pop_front();
  }

  std::vector<std::string> sent;
  std::deque<native_vpn::Completion> pending;
};

using Outcome = Result<ipc::Response, LinkError>;

class LinkFixture : public ::testing::Test {
 protected:
  explicit LinkFixture(bool with_file = true) {
    std::optional<std::filesystem::path> path;
    if (with_file) path = folder.path() / std::string(kLinkFileName);
    link = std::make_unique<Link>(std::make_shared<native_vpn::NativeBridge>(native), path, window,
                                  clock);
    // The link has heard Connected before the test body starts; a test that needs another status
    // sets it itself.
    set_status(VpnStatus::Connected);
  }

  void set_status(VpnStatus status) {
    link->on_native_status(native_vpn::native_status::Tunnel{status});
  }

  // Runs what is ready on the test's thread.
  void run_ready() {
    // poll stops the context once it runs out of work, and a stopped context runs nothing, so each
    // round has to restart it first.
    context.restart();
    context.poll();
  }

  // Starts a request; the outcome is there once the request ends.
  std::shared_ptr<std::optional<Outcome>> begin(ipc::Request request) {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(
        context,
        [](Link& link, ipc::Request request,
           std::shared_ptr<std::optional<Outcome>> out) -> asio::awaitable<void> {
          *out = co_await link.request(std::move(request));
        }(*link, std::move(request), outcome),
        [](std::exception_ptr error) {
          // An exception leaves through poll, so it surfaces in the run_ready call that was
          // running the request.
          if (error) std::rethrow_exception(error);
        });
    run_ready();
    return outcome;
  }

  // A request answered at once with the text `answer` makes for its id.
  Outcome exchange(ipc::Request request, const std::function<std::string(std::uint64_t)>& answer) {
    auto outcome = begin(std::move(request));
    // The id is that of the newest send, but answer completes the oldest one waiting, so the two
    // match only when no earlier request is still pending.
    native->answer(0, answer(last_id()));
    run_ready();
    EXPECT_TRUE(outcome->has_value());
    // The fallback keeps a request that has not ended from being read as an empty optional; the
    // EXPECT above has already marked the test as failed.
    return outcome->value_or(unexpected(LinkError::Failed{"no outcome"}));
  }

  // The id of the last request sent.
  std::uint64_t last_id() const {
    // Needs at least one send, since back() on an empty vector is undefined. Text that does not
    // parse gives 0.
    auto message = json::from_text<ipc::ClientMessage>(native->sent.back());
    return message ? message->id : 0;
  }

  std::vector<std::string> service_events() const {
    std::vector<std::string> payloads;
    for (const auto& emitted : window->events()) {
      if (emitted.name == kServiceEvent) payloads.push_back(emitted.payload);
    }
    return payloads;
  }

  TempFolder folder;
  asio::io_context context;
  base::VirtualClock clock;
  std::shared_ptr<ScriptedNative> native = std::make_shared<ScriptedNative>();
  std::shared_ptr<RecordingSink> window = std::make_shared<RecordingSink>();
  // Declared last and so destroyed first, while the context, clock, native layer and window it was
  // built on still exist.
  std::unique_ptr<Link> link;
};

inline std::string response_line(std::uint64_t id, ipc::Response response) {
  return json::to_compact(
      ipc::ServerMessage(ipc::server_message::Response{id, std::move(response)}));
}

inline std::string event_line(ipc::Event event) {
  return json::to_compact(ipc::ServerMessage(ipc::server_message::Event{std::move(event)}));
}

inline ipc::Event state_event(ipc::TunnelState state) {
  return ipc::event::StateChanged{std::move(state)};
}

inline ipc::Event settings_event(ipc::Settings settings) {
  return ipc::event::SettingsChanged{std::move(settings)};
}

inline ipc::Response state_response(ipc::TunnelState state) {
  return ipc::response::State{std::move(state)};
}

}  // namespace qv::desktop_link::testing
