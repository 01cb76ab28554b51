#pragma once

// The state that a relay connection, its streams and the nghttp2 callbacks share. Everything
// here is touched on the connection's strand only.

#include <nghttp2/nghttp2.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "qv/browser_relay/relay_connection.hpp"

namespace qv::browser_relay::detail {

using Strand = asio::strand<asio::any_io_executor>;

// A wake-up for one waiter: notify() ends its current wait; the waiter re-checks its condition.
class Event {
 public:
  explicit Event(const Strand& strand) : timer_(strand) {}
  void notify() { timer_.cancel(); }
  // Waits for notify() or `deadline`.
  asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline =
                                 std::chrono::steady_clock::time_point::max());

 private:
  asio::steady_timer timer_;
};

struct ConnectionCore;

struct StreamCore {
  explicit StreamCore(std::shared_ptr<ConnectionCore> owner);

  std::shared_ptr<ConnectionCore> connection;
  std::int32_t id = -1;
  int status = 0;
  bool opened = false;
  bool closed = false;
  std::string error;
  std::size_t header_bytes = 0;

  std::string received;  // bytes the reader has not taken yet, from `read_at`
  std::size_t read_at = 0;
  std::size_t unconsumed = 0;  // received and not yet given back to the windows
  bool received_end = false;

  std::string sending;  // bytes nghttp2 has not taken yet, from `send_at`
  std::size_t send_at = 0;
  bool end_wanted = false;

  Event open_event;
  Event read_event;
  Event write_event;

  void wake_all() {
    open_event.notify();
    read_event.notify();
    write_event.notify();
  }
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  ConnectionCore(Strand strand, asio::ssl::context tls)
      : strand(std::move(strand)), tls(std::move(tls)), socket(this->strand, this->tls) {}
  ~ConnectionCore() {
    if (session) nghttp2_session_del(session);
  }

  Strand strand;
  asio::ssl::context tls;
  asio::ssl::stream<asio::ip::tcp::socket> socket;
  nghttp2_session* session = nullptr;
  std::string authorization;
  // Held by their RelayStream (and an open() in progress); a stream nobody holds any more has
  // been cancelled, and what still arrives for it goes straight back to the windows.
  std::map<std::int32_t, std::weak_ptr<StreamCore>> streams;
  bool writing = false;
  bool write_failed = false;         // the socket took no more; the reader ends the connection
  std::atomic<bool> failed = false;  // read by usable() on any thread
  std::atomic<bool> goaway = false;
  bool owner_gone = false;
  // The error code of a GOAWAY our session sent because the exit broke the protocol.
  std::uint32_t protocol_error = 0;

  // Starts the writer unless it runs; it sends whatever the session has queued.
  void kick();
  asio::awaitable<void> writer();
  asio::awaitable<void> reader();
  // Ends the connection; every open stream fails with `why`.
  void fail(const std::string& why);
  // Closes the connection once nothing uses it any more.
  void close_when_idle();
  // Gives `count` bytes of `stream` back to the exit's windows.
  void consume(StreamCore& stream, std::size_t count);
};

// Makes the client session with its callbacks and initial SETTINGS; null on failure.
nghttp2_session* make_client_session(ConnectionCore& core, const RelayWindows& windows);

// The data source of a CONNECT stream's outgoing bytes.
nghttp2_data_provider outgoing_provider(StreamCore& stream);

// The most bytes of one stream's response header list.
constexpr std::size_t kMaxHeaderList = 64 * 1024;

}  // namespace qv::browser_relay::detail
