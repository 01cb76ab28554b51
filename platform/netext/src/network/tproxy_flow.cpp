/*
 * Presents an accepted TCP connection as a flow whose operations can be called from other threads.
 * Each operation is posted to the loop as a step that holds a shared pointer to the flow, and its
 * completion runs there too. Duplicating the descriptor is the exception: it happens through the
 * loop's while_running, without touching the socket object. Closing with an error resets the whole
 * connection, and release, which ends the socket's life, does the same first.
 */
#include "tproxy_flow.hpp"

#include <asio/write.hpp>

namespace qv::netext::network {
namespace {

NetworkError error_of(const asio::error_code& error) {
  return {error.value(), error.message()};
}

}  // namespace

std::shared_ptr<TproxyTcpFlow> TproxyTcpFlow::make(std::shared_ptr<FlowLoop> loop,
                                                   asio::ip::tcp::socket socket,
                                                   FlowMetaData metaData, RelayBudget::Slot slot) {
  // The loop pointer is copied here, not moved, because add needs it on the next line.
  auto flow = std::make_shared<TproxyTcpFlow>(loop, std::move(socket), std::move(metaData),
                                              std::move(slot));
  loop->add(flow);
  return flow;
}

// The descriptor is read from the socket member, not the moved-from parameter, which relies on
// socket_ being declared before descriptor_.
TproxyTcpFlow::TproxyTcpFlow(std::shared_ptr<FlowLoop> loop, asio::ip::tcp::socket socket,
                             FlowMetaData metaData, RelayBudget::Slot slot)
    : loop_(std::move(loop)),
      socket_(std::move(socket)),
      descriptor_(socket_->native_handle()),
      metaData_(std::move(metaData)),
      slot_(std::move(slot)) {
  asio::error_code error;
  const auto local = socket_->local_endpoint(error);
  remote_ = HostEndpoint{local.address().to_string(), std::to_string(local.port())};
}

void TproxyTcpFlow::on_loop(std::function<void(TproxyTcpFlow&)> step) {
  // Taking shared_from_this requires that a shared_ptr already owns the flow, so no step can be
  // posted from the constructor.
  loop_->post([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

// The connection was accepted before the flow was made, so there is nothing to set up, just a
// check that it has not been reset since.
void TproxyTcpFlow::open(FlowCompletion completion) {
  on_loop([completion = std::move(completion)](TproxyTcpFlow& flow) {
    completion(flow.socket_->is_open()
                   ? std::nullopt
                   : std::optional(NetworkError{ENOTCONN, "the flow is closed"}));
  });
}

void TproxyTcpFlow::read(ReadCompletion completion) {
  on_loop([completion = std::move(completion)](TproxyTcpFlow& flow) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(kMaxRead);
    // One read returns whatever has arrived, up to kMaxRead; the handler holds the buffer and the
    // flow, since both must outlive this step.
    flow.socket_->async_read_some(asio::buffer(*buffer),
                                  [self = flow.shared_from_this(), buffer, completion](
                                      asio::error_code error, std::size_t size) {
                                    buffer->resize(size);
                                    if (error == asio::error::eof) {
                                      // The app's orderly end is reported as empty data without an
                                      // error, which is how a caller tells it from a failure.
                                      completion({}, std::nullopt);
                                    } else if (error) {
                                      completion({}, error_of(error));
                                    } else {
                                      completion(std::move(*buffer), std::nullopt);
                                    }
                                  });
  });
}

void TproxyTcpFlow::write(std::vector<std::uint8_t> data, FlowCompletion completion) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  on_loop([buffer, completion = std::move(completion)](TproxyTcpFlow& flow) {
    // Completes once all the bytes are sent or an error stops it, so one completion answers for
    // the whole buffer.
    asio::async_write(
        *flow.socket_, asio::buffer(*buffer),
        [self = flow.shared_from_this(), buffer, completion](asio::error_code error, std::size_t) {
          completion(error ? std::optional(error_of(error)) : std::nullopt);
        });
  });
}

std::optional<base::UniqueFd> TproxyTcpFlow::duplicateSocket() {
  std::optional<base::UniqueFd> copy;
  loop_->while_running([&] {
    if (auto made = base::UniqueFd::duplicate(descriptor_)) copy = std::move(*made);
  });
  // Empty when the step was not run or the duplication failed.
  return copy;
}

void TproxyTcpFlow::closeRead(std::optional<NetworkError> error) {
  on_loop([error](TproxyTcpFlow& flow) {
    flow.shut_down(asio::ip::tcp::socket::shutdown_receive, error);
  });
}

void TproxyTcpFlow::closeWrite(std::optional<NetworkError> error) {
  on_loop([error](TproxyTcpFlow& flow) {
    flow.shut_down(asio::ip::tcp::socket::shutdown_send, error);
  });
}

void TproxyTcpFlow::shut_down(asio::socket_base::shutdown_type what,
                              const std::optional<NetworkError>& error) {
  if (error) {
    reset();
    return;
  }
  asio::error_code ignored;
  socket_->shutdown(what, ignored);
}

void TproxyTcpFlow::reset() {
  if (!socket_->is_open()) return;
  asio::error_code ignored;
  // A zero linger time makes the close drop unsent data and send a reset instead of an orderly
  // end, so it must be set first.
  socket_->set_option(asio::socket_base::linger(true, 0), ignored);
  socket_->close(ignored);
}

void TproxyTcpFlow::release() {
  // The proxy ended with the flow: the app sees its connection fail.
  reset();
  // Destroys the socket while its loop's context still exists; nothing may dereference socket_
  // after this.
  socket_.reset();
}

}  // namespace qv::netext::network
