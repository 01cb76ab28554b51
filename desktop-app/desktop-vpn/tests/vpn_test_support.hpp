#pragma once

// A fake native layer that records every call and answers as the test says, a link on a
// virtual clock over it, and a runner that drives an operation to its end by moving the
// clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "link_test_support.hpp"
#include "qv/desktop_vpn/command_table.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop_vpn {
using desktop_link::Link;
using desktop_link::VpnStatus;
}  // namespace qv::desktop_vpn

namespace qv::desktop_vpn::testing {

// A native answer in a table of cases (tables of std::optional members trip g++'s
// maybe-uninitialized warning).
struct Reply {
  std::int32_t code = 0;
  const char* message = nullptr;
  operator native_vpn::NativeAnswer() const {
    return {code, message ? std::optional<std::string>(message) : std::nullopt};
  }
};

class FakeNative final : public native_vpn::NativeVpn {
 public:
  struct Call {
    std::string op;    // "apply_profile", "start", "stop", "send", "last_error", "forget_token"
    std::string text;  // the profile, start options or message
    bool arm = false;
    friend bool operator==(const Call&, const Call&) = default;
  };

  void init(native_vpn::StatusCallback) override {}
  void apply_profile(std::optional<std::string> profile, bool arm,
                     native_vpn::Completion done) override {
    calls.push_back({"apply_profile", profile.value_or(""), arm});
    if (hold_applies) return held_applies.push_back(std::move(done));
    done.complete(apply_answer.code, apply_answer.message);
  }
  void start(std::string options, std::optional<std::string> profile,
             native_vpn::Completion done) override {
    calls.push_back({"start", options, false});
    start_profiles.push_back(profile.value_or(""));
    done.complete(start_answer.code, start_answer.message);
    if (start_answer.code == 0 && on_start) on_start();
  }
  void stop(native_vpn::Completion done) override {
    calls.push_back({"stop", "", false});
    done.complete(stop_answer.code, stop_answer.message);
    if (stop_answer.code == 0 && on_stop) on_stop();
  }
  void send(std::string message, native_vpn::Completion done) override {
    calls.push_back({"send", message, false});
    auto parsed = json::from_text<ipc::ClientMessage>(message);
    std::optional<std::string> reply;
    if (parsed && core) reply = core(parsed->request, parsed->id);
    if (reply) {
      done.complete(0, std::move(*reply));
    } else {
      pending.push_back(std::move(done));
    }
  }
  void last_error(native_vpn::Completion done) override {
    calls.push_back({"last_error", "", false});
    done.complete(0, last_error_text);
  }
  void forget_token(native_vpn::Completion done) override {
    calls.push_back({"forget_token", "", false});
    done.complete(forget_answer.code, forget_answer.message);
  }
  std::optional<std::string> token() override { return token_value; }

  // The operations called, in order, by name.
  std::vector<std::string> ops() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.op);
    return names;
  }
  // The calls named `op`.
  std::vector<Call> calls_of(std::string_view op) const {
    std::vector<Call> found;
    for (const auto& call : calls) {
      if (call.op == op) found.push_back(call);
    }
    return found;
  }

  // The core: the answer text for a request, or none to leave it unanswered.
  std::function<std::optional<std::string>(const ipc::Request&, std::uint64_t id)> core;
  std::function<void()> on_start;
  std::function<void()> on_stop;
  native_vpn::NativeAnswer apply_answer{0, "described"};
  native_vpn::NativeAnswer start_answer{0, std::nullopt};
  native_vpn::NativeAnswer stop_answer{0, std::nullopt};
  native_vpn::NativeAnswer forget_answer{0, std::nullopt};
  std::optional<std::string> last_error_text;
  std::optional<std::string> token_value = "token-1";
  std::vector<Call> calls;
  std::vector<std::string> start_profiles;
  std::deque<native_vpn::Completion> pending;
  // Keeps the completions of profile applications for the test to answer.
  bool hold_applies = false;
  std::deque<native_vpn::Completion> held_applies;
};

// The answer line of a response to `id`, then the event lines.
inline std::string core_answer(std::uint64_t id, ipc::Response response,
                               std::vector<ipc::Event> events = {}) {
  std::string text = desktop_link::testing::response_line(id, std::move(response));
  for (auto& event : events) text += "\n" + desktop_link::testing::event_line(std::move(event));
  return text;
}

class FakeIkev2 final : public Ikev2Handle {
 public:
  asio::awaitable<Result<std::string, native_vpn::NativeError>> profile(std::string text,
                                                                        bool arm) override {
    profiles.push_back({text, arm});
    co_return std::string("ikev2 described");
  }
  std::optional<Traffic> traffic(const desktop_link::Ikev2Endpoint&) override {
    return traffic_reading;
  }
  asio::awaitable<std::optional<std::uint64_t>> connection_start() override { co_return started; }
  asio::awaitable<Result<void, std::string>> on_demand_off() override {
    co_return Result<void, std::string>{};
  }
  asio::awaitable<Result<void, std::string>> stop() override {
    ++stops;
    if (on_stop) on_stop();
    co_return stop_result;
  }
  asio::awaitable<void> release(desktop_link::Ikev2Held lease, std::string token) override {
    released.push_back({lease.lease_id, token});
    co_return;
  }

  std::vector<std::pair<std::string, bool>> profiles;
  std::optional<Traffic> traffic_reading;
  std::optional<std::uint64_t> started;
  Result<void, std::string> stop_result;
  std::function<void()> on_stop;
  int stops = 0;
  std::vector<std::pair<std::string, std::string>> released;
};

class VpnFixture : public ::testing::Test {
 protected:
  explicit VpnFixture(bool with_file = true) {
    std::optional<std::filesystem::path> path;
    if (with_file) path = file_path();
    link = std::make_shared<Link>(std::make_shared<native_vpn::NativeBridge>(native), path, window,
                                  clock, &clock);
  }

  std::filesystem::path file_path() const {
    return folder.path() / std::string(desktop_link::kLinkFileName);
  }

  void set_status(VpnStatus status) {
    link->on_native_status(native_vpn::native_status::Tunnel{status});
  }
  void set_ikev2_status(VpnStatus status) {
    link->on_native_status(native_vpn::native_status::Ikev2{status});
  }

  // Runs `op` to its end, moving the virtual clock in steps of `step` for at most `limit`.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds step = std::chrono::milliseconds(100),
        std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        context,
        [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
          out->emplace(co_await std::move(op));
        }(std::move(op), out),
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    context.restart();
    context.poll();
    for (auto waited = std::chrono::milliseconds(0); !out->has_value() && waited < limit;
         waited += step) {
      clock.advance(step, context);
    }
    EXPECT_TRUE(out->has_value()) << "the operation did not end";
    return std::move(out->value());
  }
  void run(asio::awaitable<void> op,
           std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    run(
        [](asio::awaitable<void> op) -> asio::awaitable<bool> {
          co_await std::move(op);
          co_return true;
        }(std::move(op)),
        step);
  }

  // The core answers each request with `respond`'s response (none: no answer), followed by
  // `events`.
  void core_answers(std::function<std::optional<ipc::Response>(const ipc::Request&)> respond,
                    std::vector<ipc::Event> events = {}) {
    native->core = [respond = std::move(respond), events = std::move(events)](
                       const ipc::Request& request,
                       std::uint64_t id) -> std::optional<std::string> {
      auto response = respond(request);
      if (!response) return std::nullopt;
      return core_answer(id, std::move(*response), events);
    };
  }

  // The requests sent to the core, by their "type".
  std::vector<std::string> sent_types() const {
    std::vector<std::string> types;
    for (const auto& call : native->calls_of("send")) {
      auto message = json::from_text<ipc::ClientMessage>(call.text);
      if (!message) continue;
      auto written = json::write(message->request);
      types.push_back(written["type"].get<std::string>());
    }
    return types;
  }

  // Runs a command of the table with the arguments `args` (JSON text).
  commands::Outcome invoke(std::string_view name, std::string_view args = "{}") {
    const auto* command = commands::find_command(name);
    EXPECT_NE(command, nullptr) << name;
    auto payload = json::parse(args);
    EXPECT_TRUE(payload.has_value()) << args;
    return run(commands::invoke(*command, link, *payload));
  }

  // The payloads of the window events named `name`.
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> payloads;
    for (const auto& emitted : window->events()) {
      if (emitted.name == name) payloads.push_back(emitted.payload);
    }
    return payloads;
  }

  // The file's text; empty when there is none.
  std::string file_text() const {
    std::ifstream in(file_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  desktop_link::testing::TempFolder folder;
  asio::io_context context;
  base::VirtualClock clock;
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<desktop_link::RecordingSink> window =
      std::make_shared<desktop_link::RecordingSink>();
  std::shared_ptr<Link> link;
};

}  // namespace qv::desktop_vpn::testing
