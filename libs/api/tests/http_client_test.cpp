/*
 * Runs the HTTP client and the MiddlewareClient above it against a local HTTPS server, with real
 * sockets. A test queues an answer with `script`, makes a call, then looks at the result and at
 * the requests the server recorded, which also proves when nothing was sent. Name lookup is
 * replaced by a hook where a test needs control over it. Trust in the server's certificate has to
 * be set before a call, and the last test uses an abstract Unix socket without TLS instead.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#include "https_fixture.hpp"
#include "qv/api/middleware_client.hpp"
#include "qv/base/sanitizers.hpp"
#include "qv/system_trust/system_trust.hpp"

namespace qv::api {
namespace {

using namespace std::chrono_literals;
using api_test_server::answer;
using api_test_server::Scripted;

// Used wherever the content of the request does not matter to the test.
const ConnectRequest kRequest{"de", false, false, false};

// A resolve hook with a fixed answer that records the names asked for; `hang` keeps it
// from answering until the test ends.
class FakeHook : public ResolveHook {
 public:
  explicit FakeHook(Result<std::vector<std::string>, std::string> answer)
      : answer_(std::move(answer)) {}

  // The name is recorded and announced before the wait, so a test can see that a lookup has begun
  // while it still hangs. The wait gives up the mutex, which lets `asked` and `release` run
  // meanwhile. The answer is returned as a copy, so the hook can be asked again.
  Result<std::vector<std::string>, std::string> resolve(const std::string& host) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(host);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hang_; });
    return answer_;
  }

  // Called before the hook is handed to a client, so no lookup is running that could read the flag
  // at the same time.
  void hang() { hang_ = true; }
  // Lets lookups that are still blocked in `resolve` finish. Without it they would wait forever.
  void release() {
    std::lock_guard lock(mutex_);
    hang_ = false;
    changed_.notify_all();
  }
  bool wait_until_asked() {
    std::unique_lock lock(mutex_);
    // The limit of 10 s makes a lookup that does not come a failed test instead of a hanging one.
    return changed_.wait_for(lock, 10s, [this] { return !asked_.empty(); });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  // Shared by two kinds of waiter, a hanging `resolve` and `wait_until_asked`, each with its own
  // condition. That is why changes wake all of them.
  std::condition_variable changed_;
  Result<std::vector<std::string>, std::string> answer_;
  std::vector<std::string> asked_;
  bool hang_ = false;
};

// Sets the two limits and leaves the other settings at their defaults.
MiddlewareClient::HttpSettings timeouts(std::chrono::milliseconds connect,
                                        std::chrono::milliseconds total) {
  MiddlewareClient::HttpSettings settings;
  settings.connect_timeout = connect;
  settings.total_timeout = total;
  return settings;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// an empty list of requests.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A text here means the server did not come up. The test then ends before its body runs.
    ASSERT_EQ(server_.failure(), "");
    // The server's certificate is self-signed, so calls succeed only after its own CA file is made
    // the trusted one.
    system_trust::trust_only(server_.ca_file());
  }

  MiddlewareClient client(const std::string& base_url, MiddlewareClient::HttpSettings settings = {},
                          std::shared_ptr<ResolveHook> hook = nullptr) {
    auto made = MiddlewareClient::create(base_url, "QuorvelVPN/2.0.4 (macOS)", settings);
    EXPECT_TRUE(made) << made.error().text();
    // Without a hook the client keeps its usual name lookup.
    if (hook) return std::move(*made).with_resolver(std::move(hook));
    return std::move(*made);
  }

  api_test_server::HttpsFixture server_;
};

TEST_F(HttpClientTest, ServerThatNeverAnswersRunsIntoTheTotalTimeout) {
  server_.script(answer(200, "", Scripted::Mode::Hang));
  // The connect limit of 10 s is far above the total of 200 ms, so the total is the one that runs
  // out.
  auto offer = client(server_.base_url(), timeouts(10s, 200ms)).connect(kRequest, "t");
  ASSERT_FALSE(offer);
  EXPECT_TRUE(std::holds_alternative<ApiError::RequestFailed>(offer.error().kind()));
  // The end of the message can vary, so just its fixed beginning is compared.
  EXPECT_TRUE(offer.error().text().starts_with("request failed: Timeout was reached: "))
      << offer.error().text();
}

TEST_F(HttpClientTest, StopEndsATransferAtOnce) {
  server_.script(answer(200, "", Scripted::Mode::Hang));
  auto c = client(server_.base_url());  // the product's 10 s and 30 s
  std::stop_source stop;
  // Empty until the call returns, so the check further down can tell "no result" from "a result
  // that is an error".
  std::optional<Result<ConnectResponse, ApiError>> outcome;
  std::jthread call([&] { outcome = c.connect(kRequest, "t", stop.get_token()); });
  // Waits until the request has arrived, so that the stop meets a transfer in progress and not one
  // still about to start.
  ASSERT_TRUE(server_.wait_for_requests(1));
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  // The other thread writes `outcome`, so it is read only after the join.
  call.join();
  // Well below the total timeout of 30 s, so a pass means that the stop ended the call and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().text(), "request failed: cancelled");

  // A call whose stop was requested before it began sends nothing.
  auto late = c.disconnect_v2("t", "pk", "de", stop.get_token());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "request failed: cancelled");
  // Still the one request of the first call.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, ServerCertificateIsChecked) {
  api_test_server::HttpsFixture other;  // another self-signed certificate
  ASSERT_EQ(other.failure(), "");
  // Replaces the trust set in SetUp, so the certificate of `server_` is now unknown to the client.
  system_trust::trust_only(other.ca_file());
  auto offer = client(server_.base_url()).connect(kRequest, "t");
  ASSERT_FALSE(offer);
  EXPECT_TRUE(offer.error().text().starts_with("request failed: SSL peer certificate"))
      << offer.error().text();
  // The TLS handshake fails before any HTTP is sent, so the server has no request to record.
  EXPECT_TRUE(server_.requests().empty());
}

// Drops the capabilities that allow setting a socket mark (CAP_NET_ADMIN, CAP_NET_RAW)
// from the calling process's effective set; false when that fails.
bool drop_net_admin() {
  // Version 3 of this interface spreads the capability sets over two 32-bit words, hence the array
  // of two. Process id 0 means the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first, so that writing them back changes nothing but the two bits
  // cleared below.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : {CAP_NET_ADMIN, CAP_NET_RAW}) {
    // The word is the number divided by 32 and the bit is the remainder: CAP_NET_ADMIN is 12, so
    // bit 12 of word 0.
    data[capability / 32].effective &= ~(1u << (capability % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(HttpClientTest, SocketMarkIsSetOnEverySocketOrTheTransferFails) {
  MiddlewareClient::HttpSettings marked;
  marked.socket_mark = 0x5156;
  // Setting a mark needs privileges, so the successful half runs only as root. The result of the
  // call is not looked at, just that the request arrived.
  if (geteuid() == 0) {
    client(server_.base_url(), marked).connect(kRequest, "t");
    EXPECT_EQ(server_.requests().size(), 1u);  // the marked transfer reached the server
  }
  // 1 as root and 0 otherwise. The child's attempt must leave this count as it is.
  const auto reached = server_.requests().size();
  // Without the right to mark, the transfer must fail rather than leave unmarked.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The capabilities are dropped in a child process so that the test process keeps its own. The
  // child reports through its exit code: 0 for the expected failure, 1 for another outcome, 2 if
  // the capabilities could not be dropped, 3 if no client was made. It leaves with `_exit`, which
  // skips destructors and exit handlers, so it does not tear down the server or go on with the
  // test run.
  if (child == 0) {
    if (!drop_net_admin()) _exit(2);
    auto made = MiddlewareClient::create(server_.base_url(), "QuorvelVPN/2.0.4 (macOS)",
                                         {.socket_mark = 0x5156});
    if (!made) _exit(3);
    auto offer = made->connect(kRequest, "t");
    _exit(!offer && offer.error().text().starts_with(
                        "request failed: Operation was aborted by an application callback")
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to compare, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server_.requests().size(), reached);
}

TEST_F(HttpClientTest, RefusedConnectionIsARequestFailure) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, which lets the kernel choose a free one; getsockname then tells which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto offer = client(url).connect(kRequest, "t");  // bound, not listening
  // The socket is kept open until the call is over, so that no other program can take the port and
  // listen on it.
  close(s);
  ASSERT_FALSE(offer);
  EXPECT_TRUE(offer.error().text().starts_with("request failed: Couldn't connect to server"))
      << offer.error().text();
}

TEST_F(HttpClientTest, HookResolvesEveryHostName) {
  auto hook = std::make_shared<FakeHook>(std::vector<std::string>{"::1", "127.0.0.1"});
  auto c = client(server_.base_url("api.test"), {}, hook);
  ASSERT_TRUE(c.disconnect_v2("t", "pk", "de"));
  // One call leads to one lookup, and the hook gets the bare name without the port.
  EXPECT_EQ(hook->asked(), std::vector<std::string>{"api.test"});
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The connection goes to an address from the hook, but the Host header keeps the name and port
  // of the URL.
  EXPECT_EQ(seen[0].headers.at("host"), "api.test:" + std::to_string(server_.port()));

  // An address literal is not a name.
  ASSERT_TRUE(client(server_.base_url(), {}, hook).disconnect_v2("t", "pk", "de"));
  // Still the one lookup from before, so the second client did not ask the hook.
  EXPECT_EQ(hook->asked().size(), 1u);
}

TEST_F(HttpClientTest, HookFailures) {
  struct Case {
    Result<std::vector<std::string>, std::string> answer;
    std::string text;
  };
  // Three ways to have no usable address: the hook reports an error, it gives an empty list, or an
  // entry is not a single IP address. Two addresses joined by a comma are refused as one bad entry
  // and not split.
  const Case cases[] = {
      {unexpected(std::string("no answer from the system")),
       "request failed: Couldn't resolve host name: api.test: no answer from the system"},
      {std::vector<std::string>{},
       "request failed: Couldn't resolve host name: api.test: no addresses"},
      {std::vector<std::string>{"127.0.0.1,10.0.0.1"},
       "request failed: Couldn't resolve host name: api.test: `127.0.0.1,10.0.0.1` is not an IP "
       "address"},
  };
  for (const auto& k : cases) {
    auto hook = std::make_shared<FakeHook>(k.answer);
    auto released = client(server_.base_url("api.test"), {}, hook).disconnect_v2("t", "pk", "de");
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().text(), k.text);
  }
  // None of the cases got as far as a connection.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, HookThatDoesNotAnswerIsBoundByTheConnectTimeoutAndByStop) {
  auto hook = std::make_shared<FakeHook>(std::vector<std::string>{"127.0.0.1"});
  hook->hang();
  // The total limit is 30 s, so the 100 ms named in the error can only come from the connect
  // limit. The call returns while the hook still hangs, so the lookup cannot be running on the
  // calling thread.
  auto c = client(server_.base_url("api.test"), timeouts(100ms, 30s), hook);
  auto late = c.disconnect_v2("t", "pk", "de");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "request failed: Timeout was reached: Resolving timed out after 100 milliseconds");

  auto patient = client(server_.base_url("api.test"), {}, hook);
  std::stop_source stop;
  std::optional<Result<void, ApiError>> outcome;
  std::jthread call([&] { outcome = patient.disconnect_v2("t", "pk", "de", stop.get_token()); });
  // The lookup must have begun before the stop, or the call could end without having waited for
  // it. The first call's lookup is already in the hook's list, though, and satisfies this wait
  // too.
  ASSERT_TRUE(hook->wait_until_asked());
  stop.request_stop();
  call.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().text(), "request failed: cancelled");
  // Both calls have returned, but their lookups may still be blocked in the hook.
  hook->release();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, PlainClientGets) {
  server_.script(answer(200, "latest"));
  auto client = http::client().user_agent("agent/1").build();
  ASSERT_TRUE(client) << client.error().text();
  http::Request request;
  request.url = server_.base_url() + "/api/latest?product=quorvel";
  // Measured around the whole call, to give an upper bound for the round trip that the client
  // reports.
  const auto started = std::chrono::steady_clock::now();
  auto got = client->send(request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(*got->body, "latest");
  // The request's own round trip: some time, within the call's.
  EXPECT_GT(got->round_trip.count(), 0);
  EXPECT_LE(got->round_trip, elapsed);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The request sets no method, so GET is the default.
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/latest");
  EXPECT_EQ(seen[0].query, "product=quorvel");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "agent/1");
  // A plain client has no token to send, unlike the calls of MiddlewareClient, which take one.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

#if defined(QV_ADDRESS_SANITIZER)
// Under AddressSanitizer the resident set also holds the allocator's quarantine of freed blocks
// and its shadow memory (160 MB for the hostile answers below, most of it freed); the peak of
// live heap bytes, counted by the allocator's hooks from `start_counting_memory` on, stands in.

// The sanitizer allocator's interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}

// Signed, because blocks allocated before the hooks were installed are subtracted when freed
// although they were never added, so the sum can fall below zero.
std::atomic<std::int64_t> live_heap_bytes{0};
std::atomic<std::int64_t> peak_live_heap_bytes{0};

void count_allocation(const volatile void*, std::size_t size) {
  auto now =
      live_heap_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  auto peak = peak_live_heap_bytes.load();
  // Raises the peak without a lock. If another thread changes it first, the exchange fails and
  // loads the new value into `peak`; the loop ends once the stored peak is at least `now`.
  while (now > peak && !peak_live_heap_bytes.compare_exchange_weak(peak, now)) {
  }
}

void count_release(const volatile void* block) {
  // The hook gets only the address, so the size has to be asked from the allocator.
  auto size = __sanitizer_get_allocated_size(block);
  live_heap_bytes.fetch_sub(static_cast<std::int64_t>(size));
}

void start_counting_memory() {
  // Static, so the hooks are installed once per process. A second installation would count each
  // block twice.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_allocation, count_release) != 0;
  ASSERT_TRUE(installed);
}

std::size_t peak_memory_bytes() {
  // A negative peak is cut to 0 before the cast, which would otherwise turn it into a huge number.
  return static_cast<std::size_t>(std::max<std::int64_t>(peak_live_heap_bytes.load(), 0));
}
#else
// Nothing to start here: the kernel keeps the peak for the whole life of the process, so it also
// covers the tests that ran before.
void start_counting_memory() {}

// The peak resident memory of this process, in bytes (VmHWM of /proc/self/status).
std::size_t peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives the value in units of 1024 bytes. `stoul` skips the blanks after the label
    // and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
#endif

Scripted hostile(int status, Scripted::Mode mode, std::size_t bytes = 0) {
  Scripted out = answer(status, "", mode);
  // The size goes with the Huge mode; the Endless cases leave it at 0.
  out.huge_bytes = bytes;
  return out;
}

Scripted with_headers(std::size_t count, std::size_t value_bytes) {
  Scripted out = answer(200, "{}");
  for (std::size_t i = 0; i < count; ++i) {
    // The number in the name keeps the headers distinct.
    out.headers.emplace_back(fmt::format("X-Filler-{}", i), std::string(value_bytes, 'h'));
  }
  return out;
}

// The limits hold for success and error answers alike, and for a head made large by one header or
// by many. A body passes the limit at 1048577 bytes, one more than 1 MiB. One header of 81920
// bytes is over 64 KiB by itself, and 2000 values of 64 bytes come to 128000 bytes without their
// names.
TEST_F(HttpClientTest, HostileAnswersFailWithTheBoundedTextAndMemoryStaysFlat) {
  const std::string body_text = "request failed: the answer's body is larger than 1 MiB";
  const std::string head_text = "request failed: the answer's head is larger than 64 KiB";
  struct Case {
    std::string name;
    Scripted scripted;
    std::string text;
  };
  const Case cases[] = {
      {"endless success body", hostile(200, Scripted::Mode::Endless), body_text},
      {"endless error body", hostile(500, Scripted::Mode::Endless), body_text},
      {"huge error body", hostile(500, Scripted::Mode::Huge, 256u << 20), body_text},
      {"one byte too many", hostile(200, Scripted::Mode::Huge, (1u << 20) + 1), body_text},
      {"one huge header", with_headers(1, 80 * 1024), head_text},
      {"many headers", with_headers(2000, 64), head_text},
  };
  // Must come before the calls, since only allocations from here on are counted in the sanitizer
  // build.
  start_counting_memory();
  // One client serves all the cases, so each also shows that the failure before it left the client
  // usable.
  auto c = client(server_.base_url(), timeouts(10s, 30s));
  for (const auto& k : cases) {
    server_.script(k.scripted);
    auto offer = c.connect(kRequest, "t");
    ASSERT_FALSE(offer) << k.name;
    EXPECT_EQ(offer.error().text(), k.text) << k.name;
  }
  // The bound of 64 MiB is far below the 256 MiB of the largest fixed body, so a client that
  // collected a whole body before refusing it would fail here.
  EXPECT_LT(peak_memory_bytes(), 64u << 20);
}

TEST_F(HttpClientTest, BodyOfExactlyTheLimitIsRead) {
  // 1048576 bytes, the counterpart of the "one byte too many" case: the limit itself is still
  // allowed.
  server_.script(hostile(200, Scripted::Mode::Huge, 1u << 20));
  auto client = http::client().build();
  ASSERT_TRUE(client) << client.error().text();
  http::Request request;
  request.url = server_.base_url() + "/file";
  auto got = client->send(request);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->body);
  EXPECT_EQ(got->body->size(), 1u << 20);
}

// The client port of each request the server saw, in order.
std::vector<std::string> client_ports(const api_test_server::HttpsFixture& server) {
  std::vector<std::string> ports;
  // Connections open at the same time from one address to one server have different client ports,
  // so equal ports point to a shared connection.
  for (const auto& seen : server.requests()) ports.push_back(seen.headers.at("remote_port"));
  return ports;
}

TEST(HttpClientPoolTest, PooledSendsShareAConnectionAndUnpooledOnesNeverDo) {
  api_test_server::HttpsFixture server(100);
  ASSERT_EQ(server.failure(), "");
  // This test does not use the HttpClientTest fixture, so it sets the trust itself.
  system_trust::trust_only(server.ca_file());
  auto pooled = http::client().pooled().build();
  auto plain = http::client().build();
  ASSERT_TRUE(pooled && plain);
  http::Request request;
  request.url = server.base_url() + "/pool";
  const auto send = [&](auto&& how) {
    // Inside a lambda a failed assertion ends just the lambda, not the test. The check of the
    // number of ports below therefore still has to guard the indexing.
    auto got = how(request);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
  };
  send([&](const auto& r) { return pooled->send(r); });           // 0: opens the pooled one
  send([&](const auto& r) { return pooled->send(r); });           // 1: reuses it
  send([&](const auto& r) { return pooled->send_unpooled(r); });  // 2: a fresh one
  send([&](const auto& r) { return pooled->send(r); });           // 3: the pooled one again
  send([&](const auto& r) { return plain->send(r); });            // 4: never pooled
  send([&](const auto& r) { return plain->send(r); });            // 5: never pooled
  const auto ports = client_ports(server);
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_EQ(ports[0], ports[1]);
  // Request 2 went over its own connection in between, and the pooled one was still kept for
  // request 3.
  EXPECT_EQ(ports[0], ports[3]);
  // Each of these ports is compared with all the others, so two unpooled sends may not share a
  // connection with each other either.
  for (std::size_t fresh : {2u, 4u, 5u}) {
    for (std::size_t other = 0; other < ports.size(); ++other) {
      if (other != fresh) {
        EXPECT_NE(ports[fresh], ports[other]) << fresh << " vs " << other;
      }
    }
  }
}

TEST_F(HttpClientTest, DeleteSendsNoBodyAndNoContentType) {
  auto client = http::client().build();
  ASSERT_TRUE(client);
  http::Request request;
  request.method = http::Method::Delete;
  request.url = server_.base_url() + "/api/ios/user/delete-account";
  // Set on purpose: a DELETE must drop it, along with the content type that would describe it.
  request.body = "ignored";
  auto got = client->send(request);
  ASSERT_TRUE(got) << got.error().text();
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].headers.contains("content-type"));
}

TEST_F(HttpClientTest, OversizedBodyCanKeepItsStatus) {
  auto client = http::client().build();
  ASSERT_TRUE(client);
  for (int status : {200, 500}) {
    server_.script(hostile(status, Scripted::Mode::Huge, (1u << 20) + 1));
    http::Request request;
    request.url = server_.base_url() + "/big";
    // Without this flag an oversized body fails the whole call, as the hostile answers show. With
    // it the call succeeds with its status, and the error moves into `body`.
    request.keep_status_of_oversized_body = true;
    auto got = client->send(request);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, status);
    ASSERT_FALSE(got->body);
    EXPECT_EQ(got->body.error().text(), "request failed: the answer's body is larger than 1 MiB");
  }
}

// A request through an abstract Unix socket: the name that does not resolve is never looked
// up, and the request still names it.
TEST(HttpClientAbstractSocket, ConnectsToTheSocketAndNamesTheUrlsHost) {
  // The process id keeps test runs side by side from claiming the same name.
  const std::string name = "qv-http-client-test-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name begins with a zero byte, which the initialization left at index 0, so the
  // name itself starts at index 1.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Abstract names are not ended by a zero; every byte within the given length belongs to the
  // name. The length must therefore stop right after it, or the client would look for a different
  // name.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  // Listening starts before the client sends, so its connection can wait in the queue even if the
  // thread has not reached `accept4` yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string asked;
  std::thread peer([&] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char buffer[4096];
    // A read may return just part of the head, so the loop goes on to the blank line that ends it.
    // A GET has no body, so nothing follows.
    while (asked.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      asked.append(buffer, static_cast<std::size_t>(got));
    }
    // The length of 5 counts `ip=x` and the newline.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nip=x\n";
    (void)::write(connection, reply.data(), reply.size());
    ::close(connection);
  });
  auto client = http::client().timeout(5s).build();
  ASSERT_TRUE(client);
  http::Request request;
  // Names under `.invalid` are reserved and do not resolve, so an answer proves that no lookup was
  // needed.
  request.url = "http://probe.does-not-resolve.invalid:8080/check?qv=1";
  request.abstract_unix_socket = name;
  auto answer = client->send(request);
  // The thread fills `asked`, so it must have ended before the text is read below.
  peer.join();
  ::close(listener);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(*answer->body, "ip=x\n");
  // The request line has just the path and query, as for a direct connection and not a proxy.
  EXPECT_TRUE(asked.starts_with("GET /check?qv=1 HTTP/1.1\r\n")) << asked;
  EXPECT_NE(asked.find("Host: probe.does-not-resolve.invalid:8080\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
