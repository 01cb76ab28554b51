/*
 * Serves one client over a socket with JSON lines: a line is read, parsed, passed to the
 * controller it names, and the answer is queued and written. The next read starts only when the
 * queue has drained after an answer that asks for it, so ordinary requests are handled one at a
 * time. Two requests leave that cycle: a provider message is answered later through the gate, and
 * a status follower is never read for requests again. Pending socket operations hold a shared
 * pointer to the connection, and a failure in them ends in `close`, which may be called
 * repeatedly.
 */
#include "connection.hpp"

#include <sys/socket.h>

#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "bounded_json.hpp"
#include "line_socket.hpp"
#include "qv/base/encoding.hpp"
#include "qv/base/log.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/brand/brand.hpp"

namespace qv::netext {
namespace {

using nlohmann::json;

constexpr std::string_view kConnectionLog = "qv_netext::service";
// A follower that falls this far behind is dropped.
constexpr std::size_t kMaxQueuedLines = 256;

json failure(std::string text) {
  return {{"ok", false}, {"error", std::move(text)}};
}

json success() {
  return {{"ok", true}};
}

// The report's fields sit beside "ok" at the top level of the answer, not in an object of their
// own.
json status_answer(const StatusReport& report) {
  json answer = success();
  answer.update(status_to_json(report));
  return answer;
}

}  // namespace

Connection::Connection(Socket socket, ConfigurationController& tunnel,
                       ConfigurationController& split_proxy, std::shared_ptr<Gate> gate,
                       std::function<void(Connection*)> on_closed)
    : socket_(std::move(socket)),
      tunnel_(tunnel),
      split_proxy_(split_proxy),
      gate_(std::move(gate)),
      on_closed_(std::move(on_closed)),
      buffer_(wire::kMaxLine) {}

void Connection::start() {
  read_request();
}

// `closed_` is set first, so calls that come back here during the teardown, or from operations the
// closed socket cancels, return at once. The callback runs last because its receiver may let go of
// this connection.
void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (listener_ && followed_) followed_->unsubscribe(*listener_);
  asio::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (on_closed_) std::exchange(on_closed_, nullptr)(this);
}

// The buffer is limited to `wire::kMaxLine`, so a line that fills it without a newline ends the
// read with an error and closes the connection. Bytes read beyond the newline stay in the buffer
// for the next call.
void Connection::read_request() {
  if (closed_) return;
  asio::async_read_until(socket_, buffer_, '\n',
                         [self = shared_from_this()](asio::error_code error, std::size_t size) {
                           if (error) {
                             self->close();
                             return;
                           }
                           // `size` counts the newline: for "{}" and its newline it is 3, and the
                           // line takes 2 characters.
                           std::string line(asio::buffers_begin(self->buffer_.data()),
                                            asio::buffers_begin(self->buffer_.data()) +
                                                static_cast<std::ptrdiff_t>(size - 1));
                           // A request may carry a sign-in token: no plain copy stays behind.
                           const auto read = self->buffer_.data();
                           base::wipe(const_cast<void*>(read.data()), size);
                           self->buffer_.consume(size);
                           self->handle(line);
                           base::wipe(line.data(), line.size());
                         });
}

void Connection::handle(const std::string& line) {
  auto request = parse_bounded_json(line);
  if (!request && request.error() != kNotJson) {
    answer(failure("the request is malformed: " + request.error()));
    return;
  }
  // These checks come before dispatch because the handlers index "request" and take it as a string
  // without testing again.
  if (!request || !request->is_object() || !request->contains("request") ||
      !(*request)["request"].is_string()) {
    answer(failure("the request is malformed"));
    return;
  }
  handle_request(*request);
  // The handlers read the request by reference, so its texts are wiped only after they return.
  wipe_texts(*request);
}

// "hello" is answered before the target is looked at, so it works with any target or none.
void Connection::handle_request(const json& request) {
  if (request["request"] == "hello") {
    json answer_json = success();
    answer_json["version"] = std::string(brand::kVersion);
    answer(std::move(answer_json));
    return;
  }
  auto which = request.find("target");
  // A target of another type matches neither name: the number 5 is answered with "unknown target:
  // 5".
  if (which == request.end() || *which == "packet_tunnel") {
    handle_request(request, tunnel_);
  } else if (*which == "split_proxy") {
    handle_request(request, split_proxy_);
  } else {
    answer(failure("unknown target: " + which->dump()));
  }
}

void Connection::handle_request(const json& request, ConfigurationController& controller) {
  const auto& name = request["request"].get_ref<const std::string&>();
  if (name == "status") {
    answer(status_answer(controller.status()));
  } else if (name == "follow_status") {
    follow(controller);
  } else if (name == "start") {
    start(request, controller);
  } else if (name == "stop") {
    controller.stop();
    answer(success());
  } else if (name == "send_message") {
    send_message(request, controller);
  } else if (name == "save_configuration") {
    save_configuration(request, controller);
  } else if (name == "load_configuration") {
    load_configuration(controller);
  } else if (name == "remove_configuration") {
    auto removed = controller.remove_configuration();
    answer(removed ? success() : failure(removed.error()));
  } else {
    answer(failure("unknown request: " + name));
  }
}

void Connection::start(const json& request, ConfigurationController& controller) {
  std::optional<json> options;
  // Null options count as absent, while an empty object is passed on as options.
  if (auto it = request.find("options"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) {
      answer(failure("the start options are not a JSON object"));
      return;
    }
    options = *it;
  }
  auto started = controller.start(std::move(options));
  answer(started ? success() : failure(started.error()));
}

void Connection::save_configuration(const json& request, ConfigurationController& controller) {
  auto it = request.find("configuration");
  // A missing configuration is handed to the parser as null, so the parser's verdict covers that
  // case too.
  auto configuration = configuration_from_json(it == request.end() ? json() : *it);
  if (!configuration) {
    answer(failure(configuration.error()));
    return;
  }
  auto saved = controller.save_configuration(*configuration);
  answer(saved ? success() : failure(saved.error()));
}

void Connection::load_configuration(ConfigurationController& controller) {
  auto loaded = controller.load_configuration();
  if (!loaded) {
    answer(failure(loaded.error()));
    return;
  }
  json answer_json = success();
  // Nothing stored is a success with a null configuration; only a failed load gives "ok": false.
  answer_json["configuration"] = *loaded ? configuration_to_json(**loaded) : json();
  answer(std::move(answer_json));
}

void Connection::send_message(const json& request, ConfigurationController& controller) {
  auto data = request.find("data");
  if (data == request.end() || !data->is_string()) {
    answer(failure("the request is malformed"));
    return;
  }
  auto bytes = base::base64_decode(data->get_ref<const std::string&>());
  if (!bytes) {
    answer(failure("the message is not base64: " + base::describe(bytes.error())));
    return;
  }
  // The reply may come on another thread, so the callback uses its own copy of the gate and leaves
  // the connection's members to the posted function. Holding `self` keeps the connection alive
  // until then.
  auto self = shared_from_this();
  auto gate = gate_;
  // Counting up before use makes the first message 1, which leaves 0 free to mean that none is
  // pending.
  const std::uint64_t message = pending_message_ = ++messages_sent_;
  watch_hang_up(message);
  controller.send_message(
      std::move(*bytes),
      [self, gate, message](Result<std::optional<std::vector<std::uint8_t>>, std::string> reply) {
        json answer_json;
        if (!reply) {
          answer_json = failure(std::move(reply.error()));
        } else {
          answer_json = success();
          answer_json["reply"] = *reply ? json(base::base64_encode(**reply)) : json();
        }
        gate->post([self, message, answer_json = std::move(answer_json)]() mutable {
          // If the connection closed meanwhile, `answer` drops the reply.
          if (self->pending_message_ == message) self->pending_message_ = 0;
          self->answer(std::move(answer_json));
        });
      });
}

// Readable while a message is pending: the caller's end of stream closes the connection; a
// further request it sent ahead is left for the next read.
void Connection::watch_hang_up(std::uint64_t message) {
  socket_.async_wait(Socket::wait_read, [self = shared_from_this(),
                                         message](asio::error_code error) {
    // A wait can outlast its message. If message 1 was answered and 2 is pending, the wait for 1
    // ends here and the one for 2 carries on.
    if (self->closed_ || self->pending_message_ != message) return;
    if (error) {
      self->close();
      return;
    }
    char byte = 0;
    const auto peeked = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Peeking leaves the byte for the next read. The watch ends here because unread data would
    // keep the socket readable and wake it over and over.
    if (peeked > 0) return;
    // Nothing to read after all, or an interrupted call, is no hang-up; what remains below is the
    // end of the stream or a real error.
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      self->watch_hang_up(message);
      return;
    }
    base::log::debug(kConnectionLog, "a caller hung up while its message was pending");
    self->close();
  });
}

void Connection::follow(ConfigurationController& controller) {
  // The controller keeps the listener, so a strong pointer in it would hold the connection until
  // it is unsubscribed.
  std::weak_ptr<Connection> weak = shared_from_this();
  followed_ = &controller;
  listener_ = controller.subscribe([weak](const StatusReport& report) {
    if (auto self = weak.lock()) self->answer(status_answer(report), false);
  });
  // The current status goes out at once, without waiting for a change. Passing false keeps
  // `write_next` from starting a request read beside the one in `drain_follower`.
  answer(status_answer(controller.status()), false);
  drain_follower();
}

// Anything more from a follower is ignored; its end closes the connection.
void Connection::drain_follower() {
  socket_.async_read_some(asio::buffer(discard_),
                          [self = shared_from_this()](asio::error_code error, std::size_t) {
                            if (error) {
                              self->close();
                              return;
                            }
                            self->drain_follower();
                          });
}

void Connection::answer(json answer_json, bool then_read) {
  if (closed_) return;
  // The line being written counts too, as it leaves the queue only when its write completes. With
  // 256 lines queued, the next answer closes the connection instead.
  if (outgoing_.size() >= kMaxQueuedLines) {
    base::log::warn(kConnectionLog, "dropping a client that does not read its answers");
    close();
    return;
  }
  // Text that is not valid UTF-8 is replaced, where the default handler would throw.
  outgoing_.push_back(answer_json.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  read_after_write_ = then_read;
  write_next();
}

// Only one write runs at a time, so lines keep their order and never mix. Its completion calls
// back here until the queue is empty.
void Connection::write_next() {
  if (writing_ || closed_) return;
  if (outgoing_.empty()) {
    if (std::exchange(read_after_write_, false)) read_request();
    return;
  }
  writing_ = true;
  // The write refers to the front string without copying it, so it is popped only on completion;
  // adding to the back of a deque does not move it.
  asio::async_write(socket_, asio::buffer(outgoing_.front()),
                    [self = shared_from_this()](asio::error_code error, std::size_t) {
                      self->writing_ = false;
                      if (error) {
                        self->close();
                        return;
                      }
                      self->outgoing_.pop_front();
                      self->write_next();
                    });
}

}  // namespace qv::netext
