// The loopback redirect listener over real sockets on 127.0.0.1, its limits on a virtual clock.

#include "qv/account/loopback_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/base/unique_fd.hpp"
#include "virtual_clock.hpp"

namespace qv::account::in_app {
namespace {

using namespace std::chrono_literals;
using Kind = RedirectOutcome::Kind;

constexpr auto kGenerous = 20s;

RedirectExpectation apple() {
  return {"/apple", "S", "Apple", is_apple_cancel};
}
RedirectExpectation google() {
  return {"/", "S", "Google", [](std::string_view) { return true; }};
}

base::UniqueFd connect_to(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Everything the server sends until it closes (or `kGenerous` passes).
std::string read_all(int fd) {
  std::string answer;
  char buffer[4096];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) <= 0) {
      break;
    }
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  auto fd = connect_to(port);
  if (!fd) return "not connected";
  EXPECT_EQ(::write(fd.get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  ::shutdown(fd.get(), SHUT_WR);
  return read_all(fd.get());
}

struct Parsed {
  std::string status;
  std::string body;
  bool length_matches = false;
};

Parsed parse_answer(const std::string& answer) {
  Parsed parsed;
  parsed.status = answer.substr(0, answer.find("\r\n"));
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos) return parsed;
  parsed.body = answer.substr(blank + 4);
  const auto length = answer.find("Content-Length: ");
  if (length != std::string::npos && length < blank) {
    parsed.length_matches = std::stoul(answer.substr(length + 16)) == parsed.body.size();
  }
  return parsed;
}

// A run time on a thread of its own, a virtual clock and one wait on a fresh listener.
class ListenerWorld {
 public:
  explicit ListenerWorld(RedirectExpectation expectation) {
    auto listener = bind_loopback_listener(context_.get_executor());
    EXPECT_TRUE(listener);
    port_ = listener->port;
    wait_ = asio::co_spawn(context_,
                           wait_for_redirect(std::move(*listener), std::move(expectation), clock),
                           asio::use_future);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ListenerWorld() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bool finished() { return wait_.wait_for(0s) == std::future_status::ready; }
  Result<RedirectWait, AppError> result() {
    EXPECT_EQ(wait_.wait_for(kGenerous), std::future_status::ready);
    return wait_.get();
  }
  // Waits until the earliest alarm of the clock is due at `at` from now.
  bool alarm_due_in(base::Clock::Duration at) {
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < until) {
      if (clock.next_deadline() == clock.now() + at) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  base::VirtualClock clock;

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::uint16_t port_ = 0;
  std::future<Result<RedirectWait, AppError>> wait_;
  std::thread thread_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(LoopbackListener, RequestLines) {
  struct Row {
    const char* name;
    bool google = false;
    std::string request;
    const char* status;
    std::optional<RedirectOutcome> outcome;
    const char* page_heading = "";
  };
  const Row rows[] = {
      {"code",
       false,
       get("/apple?state=S&code=C"),
       "HTTP/1.1 200 OK",
       {{Kind::Code, "C"}},
       "Return to Quorvel"},
      {"percent-encoded code",
       false,
       get("/apple?state=S&code=a%2Fb%20c+d"),
       "HTTP/1.1 200 OK",
       {{Kind::Code, "a/b c d"}},
       "Return to Quorvel"},
      {"empty code",
       false,
       get("/apple?code=&state=S"),
       "HTTP/1.1 200 OK",
       {{Kind::Code, ""}},
       "Return to Quorvel"},
      {"dot segments and backslash",
       false,
       get("\\x/%2e%2E/apple?state=S&code=C"),
       "HTTP/1.1 200 OK",
       {{Kind::Code, "C"}},
       "Return to Quorvel"},
      {"user cancelled",
       false,
       get("/apple?state=S&error=user_cancelled_authorize"),
       "HTTP/1.1 200 OK",
       {{Kind::Cancelled, ""}},
       "Sign-in cancelled"},
      {"new sign-in flow",
       false,
       get("/apple?state=S&error=apple_user_trigger_new_signin_flow"),
       "HTTP/1.1 200 OK",
       {{Kind::Cancelled, ""}},
       "Sign-in cancelled"},
      {"no error",
       false,
       get("/apple?state=S"),
       "HTTP/1.1 200 OK",
       {{Kind::Cancelled, ""}},
       "Sign-in cancelled"},
      {"invalid_request",
       false,
       get("/apple?state=S&error=invalid_request"),
       "HTTP/1.1 200 OK",
       {{Kind::Failed, "invalid_request"}},
       "Sign-in didn't finish"},
      {"google without code",
       true,
       get("/?state=S&error=access_denied"),
       "HTTP/1.1 200 OK",
       {{Kind::Cancelled, ""}},
       "Sign-in cancelled"},
      {"repeated names",
       false,
       get("/apple?state=S&code=first&code=second&state=T"),
       "HTTP/1.1 200 OK",
       {{Kind::Code, "first"}},
       "Return to Quorvel"},
      {"favicon", false, get("/favicon.ico"), "HTTP/1.1 404 Not Found", std::nullopt},
      {"POST", false, "POST /apple?state=S&code=C HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
       std::nullopt},
      {"lower-case get", false, "get /apple?state=S&code=C HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found", std::nullopt},
      {"another state", false, get("/apple?state=T&code=C"), "HTTP/1.1 404 Not Found",
       std::nullopt},
      {"first state counts", false, get("/apple?state=T&state=S&code=C"), "HTTP/1.1 404 Not Found",
       std::nullopt},
      {"wrong path", false, get("/apple/x?state=S&code=C"), "HTTP/1.1 404 Not Found", std::nullopt},
      {"bad port", false, get(":99999/apple?state=S&code=C"), "HTTP/1.1 404 Not Found",
       std::nullopt},
      {"empty request", false, "", "HTTP/1.1 404 Not Found", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture log;
    ListenerWorld world(row.google ? google() : apple());
    const Parsed answer = parse_answer(exchange(world.port(), row.request));
    EXPECT_EQ(answer.status, row.status);
    EXPECT_TRUE(answer.length_matches);
    if (!row.outcome) {
      EXPECT_EQ(answer.body, "");
      // The wait goes on: a good redirect still ends it.
      const auto good = row.google ? "/?state=S&code=later" : "/apple?state=S&code=later";
      EXPECT_EQ(parse_answer(exchange(world.port(), get(good))).status, "HTTP/1.1 200 OK");
      auto result = world.result();
      ASSERT_TRUE(result);
      EXPECT_EQ(std::get<RedirectOutcome>(*result), (RedirectOutcome{Kind::Code, "later"}));
      EXPECT_EQ(log.contains(base::log::Level::warn, "account::in_app",
                             "Apple sign-in: a redirect with another state was ignored"),
                std::string_view(row.name).find("state") != std::string_view::npos ||
                    std::string_view(row.name) == "wrong path");
      continue;
    }
    EXPECT_NE(answer.body.find(row.page_heading), std::string::npos) << answer.body;
    auto result = world.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<RedirectOutcome>(*result), *row.outcome);
  }
}

TEST(LoopbackListener, AnswerWithoutCodeIsLoggedWithTheErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"/apple?state=S&error=invalid_request",
       "Apple sign-in: the browser came back without a code (invalid_request)"},
      {"/apple?state=S", "Apple sign-in: the browser came back without a code ()"},
  };
  for (const auto& [target, line] : cases) {
    base::log::Capture log;
    ListenerWorld world(apple());
    exchange(world.port(), get(target));
    ASSERT_TRUE(world.result());
    EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app", line)) << target;
  }
}

TEST(LoopbackListener, SilentClientIsClosedAtTheReadLimitAndTheWaitGoesOn) {
  ListenerWorld world(apple());
  auto silent = connect_to(world.port());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(world.alarm_due_in(10s)) << "the connection's read limit";
  world.clock.advance(9s);
  pollfd ready{silent.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 100), 0) << "still open before the limit";
  world.clock.advance(1s);
  EXPECT_EQ(read_all(silent.get()), "") << "closed without an answer";
  EXPECT_FALSE(world.finished());
  EXPECT_EQ(parse_answer(exchange(world.port(), get("/apple?state=S&code=C"))).status,
            "HTTP/1.1 200 OK");
  auto result = world.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<RedirectOutcome>(*result), (RedirectOutcome{Kind::Code, "C"}));
}

TEST(LoopbackListener, ExpiresAfterTheWaitLimitThenThePortRefuses) {
  ListenerWorld world(apple());
  ASSERT_TRUE(world.alarm_due_in(600s));
  world.clock.advance(599s);
  EXPECT_FALSE(world.finished());
  world.clock.advance(1s);
  auto result = world.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<RedirectExpired>(*result));
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = !connect_to(world.port());
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
}

TEST(LoopbackListener, TwoGoodRedirectsGiveOneOutcomeAndTwoPages) {
  ListenerWorld world(apple());
  auto first = connect_to(world.port());
  auto second = connect_to(world.port());
  ASSERT_TRUE(first && second);
  const std::string one = get("/apple?state=S&code=one");
  const std::string two = get("/apple?state=S&code=two");
  ASSERT_EQ(::write(first.get(), one.data(), one.size()), static_cast<ssize_t>(one.size()));
  ASSERT_EQ(::write(second.get(), two.data(), two.size()), static_cast<ssize_t>(two.size()));
  for (int fd : {first.get(), second.get()}) {
    const Parsed page = parse_answer(read_all(fd));
    EXPECT_EQ(page.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(page.length_matches);
    EXPECT_NE(page.body.find("Return to Quorvel"), std::string::npos);
  }
  auto result = world.result();
  ASSERT_TRUE(result);
  const auto& outcome = std::get<RedirectOutcome>(*result);
  EXPECT_EQ(outcome.kind, Kind::Code);
  EXPECT_TRUE(outcome.text == "one" || outcome.text == "two") << outcome.text;
}

TEST(AppleCancel, PrefixedAndPlainCancelTexts) {
  for (const char* text :
       {"", "user_cancelled_authorize", "apple_user_cancelled_authorize",
        "user_trigger_new_signin_flow", "apple_user_trigger_new_signin_flow", "apple_"}) {
    EXPECT_TRUE(is_apple_cancel(text)) << text;
  }
  for (const char* text : {"invalid_request", "apple", "apple_apple_user_cancelled_authorize",
                           "USER_CANCELLED_AUTHORIZE"}) {
    EXPECT_FALSE(is_apple_cancel(text)) << text;
  }
}

}  // namespace
}  // namespace qv::account::in_app
