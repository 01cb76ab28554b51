// The loopback redirect listener over real sockets on 127.0.0.1, its limits on a virtual clock.

#include "qv/account/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/base/unique_fd.hpp"
#include "virtual_clock.hpp"

namespace qv::account::in_app {
namespace {

using namespace std::chrono_literals;
using Kind = RedirectOutcome::Kind;

// Plays the browser against a listener that waits on an io_context thread of its own.
// ListenerWorld binds the port, starts the wait and hands its one result over through a future,
// while the socket helpers connect, send a raw request and split the answer for checking. For
// limits, a test first waits until the expected alarm stands on the virtual clock and only then
// advances it. kGenerous is real time: it bounds how long a stuck test hangs and is no limit under
// test.
constexpr auto kGenerous = 20s;

// The predicate sorts answers that carry no code: "user_cancelled_authorize" ends as Cancelled,
// "invalid_request" as Failed.
RedirectExpectation apple() {
  return {"/apple", "S", "Apple", is_apple_cancel};
}
// This predicate accepts every error text, so an answer without a code is Cancelled whatever it
// says, "access_denied" included.
RedirectExpectation google() {
  return {"/", "S", "Google", [](std::string_view) { return true; }};
}

// Kept apart from connecting so that the idle flood can create its sockets before the descriptor
// limit drops. A failed call shows as an empty UniqueFd.
base::UniqueFd new_socket() {
  return base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Success means that the kernel finished the handshake into the listen queue; the listener need
// not have accepted the connection yet.
bool connect_socket(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// An empty result means the connection failed, which the expiry test reads as a refusing port.
base::UniqueFd connect_to(std::uint16_t port) {
  base::UniqueFd fd = new_socket();
  if (!connect_socket(fd.get(), port)) return {};
  return fd;
}

// Everything the server sends until it closes (or `kGenerous` passes).
std::string read_all(int fd) {
  std::string answer;
  char buffer[4096];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    // Each round gets the full 20 s again, so the time runs from the last bytes. A timeout or a
    // poll error returns what has arrived so far.
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) <= 0) {
      break;
    }
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// The answer to `request` sent on `fd`, a connected socket.
std::string exchange_on(int fd, std::string_view request) {
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  // The write side is closed by now, so the server sees the end of the input while the answer can
  // still come back. The empty request depends on it: the virtual clock stands still there, so no
  // read limit would end it.
  return read_all(fd);
}

// A failed connection returns a text that parse_answer turns into the status, so it shows up as a
// mismatch in the caller's check.
std::string exchange(std::uint16_t port, std::string_view request) {
  auto fd = connect_to(port);
  if (!fd) return "not connected";
  return exchange_on(fd.get(), request);
}

struct Parsed {
  std::string status;
  std::string body;
  // Stays false when the blank line or the header is missing, so a true value also proves that
  // both were sent.
  bool length_matches = false;
};

Parsed parse_answer(const std::string& answer) {
  Parsed parsed;
  // Without a line break, find gives npos and the whole answer becomes the status.
  parsed.status = answer.substr(0, answer.find("\r\n"));
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos) return parsed;
  parsed.body = answer.substr(blank + 4);
  const auto length = answer.find("Content-Length: ");
  // A match after the blank line would be page text and not a header.
  if (length != std::string::npos && length < blank) {
    // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after the
    // digits.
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
    // Read before the listener is moved into the wait below.
    port_ = listener->port;
    wait_ = asio::co_spawn(context_,
                           wait_for_redirect(std::move(*listener), std::move(expectation), clock),
                           asio::use_future);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~ListenerWorld() {
    // A test may end with its wait still pending, and that would keep run() going, so the context
    // is stopped as well as released. The join comes before the members are destroyed, because the
    // thread uses them.
    work_.reset();
    context_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bool finished() { return wait_.wait_for(0s) == std::future_status::ready; }
  // Call it once per world: get() empties the future, and finished() must not be called
  // afterwards.
  Result<RedirectWait, AppError> result() {
    EXPECT_EQ(wait_.wait_for(kGenerous), std::future_status::ready);
    return wait_.get();
  }
  // Waits until the earliest alarm of the clock is due at `at` from now.
  bool alarm_due_in(base::Clock::Duration at) {
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < until) {
      // The alarm is set on the other thread, so advancing before it stands would leave it due
      // later than the test expects. Only the earliest alarm is seen: 600 s for a wait without
      // clients, 10 s once a silent client is connected.
      if (clock.next_deadline() == clock.now() + at) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Declared before the context and so destroyed after it: a wait that is still suspended goes
  // away with the context while its clock exists.
  base::VirtualClock clock;

 private:
  asio::io_context context_;
  // Keeps run() from returning while no handler is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::uint16_t port_ = 0;
  std::future<Result<RedirectWait, AppError>> wait_;
  std::thread thread_;
};

// The target goes in unescaped, so rows can send backslashes, percent sequences and a bad port
// just as written.
std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Each row gets a fresh listener, because the first matching redirect ends a wait.
TEST(LoopbackListener, RequestLines) {
  struct Row {
    const char* name;
    bool google = false;
    std::string request;
    const char* status;
    // None means the request is refused with an empty 404 and the wait goes on.
    std::optional<RedirectOutcome> outcome;
    const char* page_heading = "";
  };
  // In "a%2Fb%20c+d" both %20 and the plus become spaces, giving "a/b c d". In the dot-segment row
  // the backslash counts as a slash and %2e%2E as "..", which removes "x" and leaves /apple. For
  // repeated names the first value wins, for the state as well as the code.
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
    // Declared before the world, so it captures from the listener's first step until its thread
    // has been joined.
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
      // The row's name decides whether the warning is expected: names containing "state", and
      // "wrong path". Renaming a row can therefore change what it checks.
      EXPECT_EQ(log.contains(base::log::Level::warn, "account::in_app",
                             "Apple sign-in: a redirect with another state was ignored"),
                std::string_view(row.name).find("state") != std::string_view::npos ||
                    std::string_view(row.name) == "wrong path");
      continue;
    }
    // Codes, cancels and failures are all answered with 200, so only the heading tells which page
    // the browser got.
    EXPECT_NE(answer.body.find(row.page_heading), std::string::npos) << answer.body;
    auto result = world.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<RedirectOutcome>(*result), *row.outcome);
  }
}

TEST(LoopbackListener, AnswerWithoutCodeIsLoggedWithTheErrorText) {
  // An answer with no error at all still gets its line, with empty parentheses.
  const std::pair<const char*, const char*> cases[] = {
      {"/apple?state=S&error=invalid_request",
       "Apple sign-in: the browser came back without a code (invalid_request)"},
      {"/apple?state=S", "Apple sign-in: the browser came back without a code ()"},
  };
  for (const auto& [target, line] : cases) {
    base::log::Capture log;
    ListenerWorld world(apple());
    exchange(world.port(), get(target));
    // The line is written on the listener's thread, so the wait has to finish before the log is
    // read.
    ASSERT_TRUE(world.result());
    EXPECT_TRUE(log.contains(base::log::Level::info, "account::in_app", line)) << target;
  }
}

TEST(LoopbackListener, SilentClientIsClosedAtTheReadLimitAndTheWaitGoesOn) {
  ListenerWorld world(apple());
  auto silent = connect_to(world.port());
  ASSERT_TRUE(silent);
  // The silent client must have been accepted and its limit set before the clock moves; otherwise
  // the 9 s and 1 s steps would not add up to that limit.
  ASSERT_TRUE(world.alarm_due_in(10s)) << "the connection's read limit";
  world.clock.advance(9s);
  pollfd ready{silent.get(), POLLIN, 0};
  // Zero after 100 ms of real time means neither data nor a close has arrived.
  EXPECT_EQ(::poll(&ready, 1, 100), 0) << "still open before the limit";
  world.clock.advance(1s);
  EXPECT_EQ(read_all(silent.get()), "") << "closed without an answer";
  // Only 10 s of the 600 s wait have passed, so closing one client must not end the whole wait.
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
  // The result can be ready a moment before the listening socket is closed, so a connection that
  // still gets in is dropped and tried again.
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
  // Both clients are connected before either writes, so the second is already there when the first
  // redirect ends the wait.
  auto first = connect_to(world.port());
  auto second = connect_to(world.port());
  ASSERT_TRUE(first && second);
  const std::string one = get("/apple?state=S&code=one");
  const std::string two = get("/apple?state=S&code=two");
  ASSERT_EQ(::write(first.get(), one.data(), one.size()), static_cast<ssize_t>(one.size()));
  ASSERT_EQ(::write(second.get(), two.data(), two.size()), static_cast<ssize_t>(two.size()));
  // Neither client closes its write side here, so read_all returns early only if the listener
  // closes each connection after its page.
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
  // Both requests are under way at once, so either may win.
  EXPECT_TRUE(outcome.text == "one" || outcome.text == "two") << outcome.text;
}

// The listener's warnings, in order.
std::vector<std::string> warnings(const base::log::Capture& log) {
  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.level == base::log::Level::warn && record.target == "account::in_app") {
      lines.push_back(record.message);
    }
  }
  return lines;
}

// Sends `request` `count` times on fresh connections from a few threads at once; how many got
// `status`.
int exchange_many(std::uint16_t port, const std::string& request, int count,
                  std::string_view status) {
  constexpr int kThreads = 4;
  std::atomic<int> matched = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The first threads take the remainder: 10 requests would split into 3, 3, 2 and 2. The share
    // is captured by value because t changes while the threads run.
    threads.emplace_back([&, share = count / kThreads + (t < count % kThreads ? 1 : 0)] {
      for (int i = 0; i < share; ++i) {
        // The qualified name rules out argument-dependent lookup, which would also find
        // std::exchange through the std::string and prefer it as the closer match.
        if (parse_answer(in_app::exchange(port, request)).status == status) ++matched;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final before it is returned.
  threads.clear();
  return matched;
}

TEST(LoopbackListener, RefusedFloodWritesALinePerIntervalAtMost) {
  base::log::Capture log;
  ListenerWorld world(apple());
  const std::string refused = get("/apple?state=T&code=C");
  EXPECT_EQ(exchange_many(world.port(), refused, 10'000, "HTTP/1.1 404 Not Found"), 10'000);
  // Time moves only here, so each batch falls into one interval. The first refusal writes a line
  // and the other 9,999 are counted; the next refusal after the 10 s reports that number.
  world.clock.advance(10s);
  EXPECT_EQ(exchange_many(world.port(), refused, 10'000, "HTTP/1.1 404 Not Found"), 10'000);
  EXPECT_EQ(warnings(log),
            (std::vector<std::string>{
                "Apple sign-in: a redirect with another state was ignored",
                "Apple sign-in: a redirect with another state was ignored (9999 more since the "
                "last line)"}));
  EXPECT_EQ(parse_answer(exchange(world.port(), get("/apple?state=S&code=C"))).status,
            "HTTP/1.1 200 OK");
  auto result = world.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<RedirectOutcome>(*result), (RedirectOutcome{Kind::Code, "C"}));
}

// The process's soft descriptor limit while it lives: raised to `at_least`, or lowered so that
// `free_below` unused numbers stay under it.
class DescriptorLimit {
 public:
  static std::optional<DescriptorLimit> raised(rlim_t at_least) {
    DescriptorLimit limit;
    // An unprivileged process can't go above its hard limit, so the caller gets nothing and skips
    // the test.
    if (limit.saved_.rlim_max < at_least) return std::nullopt;
    if (limit.saved_.rlim_cur < at_least) limit.set(at_least);
    return limit;
  }
  static DescriptorLimit leaving_free(int free_below) {
    DescriptorLimit limit;
    int fd = 0;
    for (int seen = 0;; ++fd) {
      // F_GETFD fails on an unused number. With 8 to leave free, eight unused numbers are passed
      // and the ninth becomes the limit; since the limit is one above the highest usable number,
      // exactly eight stay available.
      if (::fcntl(fd, F_GETFD) == -1 && seen++ == free_below) break;
    }
    limit.set(static_cast<rlim_t>(fd));
    return limit;
  }
  // The source gives up its duty to restore; otherwise its destructor would undo the limit as soon
  // as raised() returned.
  DescriptorLimit(DescriptorLimit&& other) noexcept
      : saved_(other.saved_), changed_(std::exchange(other.changed_, false)) {}
  DescriptorLimit& operator=(DescriptorLimit&&) = delete;
  ~DescriptorLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  void set(rlim_t soft) {
    // Starts from the saved pair so that the hard limit stays as it was; an unprivileged process
    // could not raise it again.
    rlimit changed = saved_;
    changed.rlim_cur = soft;
    changed_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
    EXPECT_TRUE(changed_) << ::strerror(errno);
  }

  rlimit saved_{};
  bool changed_ = false;
};

// Whether the listener has closed `fd`'s connection.
bool closed_by_listener(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte;
  // Readable with nothing to read means the end of the stream or a reset. A quiet open connection
  // makes poll return 0, and neither call blocks.
  return ::poll(&ready, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(LoopbackListener, IdleFloodLeavesTheRealRedirectSigningIn) {
  constexpr int kIdle = 1'100;
  // More than the listener keeps silent ones, and fewer.
  const std::pair<const char*, int> rows[] = {{"room for more", 256}, {"out of descriptors", 8}};
  for (const auto& [name, free_descriptors] : rows) {
    SCOPED_TRACE(name);
    // Both ends of each connection belong to this process, so it needs numbers for the listener's
    // accepted sockets besides its own.
    auto room = DescriptorLimit::raised(kIdle + 512);
    if (!room) GTEST_SKIP() << "the hard descriptor limit is too low";
    base::log::Capture log;
    ListenerWorld world(apple());
    std::vector<base::UniqueFd> idle(kIdle);
    // Created while numbers are plentiful. Connecting takes no new descriptor, so after the limit
    // drops only the listener's accepts run short.
    for (auto& fd : idle) fd = new_socket();
    base::UniqueFd real = new_socket();
    ASSERT_TRUE(real && std::ranges::all_of(idle, [](const auto& fd) { return bool(fd); }));
    {
      const auto lowered = DescriptorLimit::leaving_free(free_descriptors);
      for (const auto& fd : idle) {
        ASSERT_TRUE(connect_socket(fd.get(), world.port())) << ::strerror(errno);
      }
      ASSERT_TRUE(connect_socket(real.get(), world.port()));
      // Uses the socket made earlier, since exchange() would need a new descriptor under the
      // lowered limit.
      const Parsed page = parse_answer(exchange_on(real.get(), get("/apple?state=S&code=C")));
      EXPECT_EQ(page.status, "HTTP/1.1 200 OK");
      auto result = world.result();
      ASSERT_TRUE(result);
      EXPECT_EQ(std::get<RedirectOutcome>(*result), (RedirectOutcome{Kind::Code, "C"}));
    }
    const auto closed =
        std::ranges::count_if(idle, [](const auto& fd) { return closed_by_listener(fd.get()); });
    // At least 1,036 of the 1,100 must be closed, which leaves room for 64 that are still open.
    EXPECT_GE(closed, kIdle - 64) << "idle connections the listener closed";
    const auto accept_failures = std::ranges::count_if(warnings(log), [](const auto& line) {
      return line.starts_with("Apple sign-in: accepting: ");
    });
    // With 8 free numbers the failed accepts share a single line; with 256 there is none.
    EXPECT_EQ(accept_failures, free_descriptors < 64 ? 1 : 0) << "out of descriptors, once";
  }
}

// One leading "apple_" is taken off before an exact, case-sensitive comparison. So "apple_"
// becomes the empty text and counts as a cancel, while a doubled prefix leaves one behind and does
// not.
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
