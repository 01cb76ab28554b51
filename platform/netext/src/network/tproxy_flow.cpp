#include "tproxy_flow.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>

namespace qv::netext::network {
namespace {

NetworkError error_of(const asio::error_code& error) {
  return {error.value(), error.message()};
}

}  // namespace

TproxyTcpFlow::TproxyTcpFlow(asio::ip::tcp::socket socket, FlowMetaData metaData,
                             RelayBudget::Slot slot)
    : socket_(std::move(socket)),
      descriptor_(socket_.native_handle()),
      metaData_(std::move(metaData)),
      slot_(std::move(slot)) {
  asio::error_code error;
  const auto local = socket_.local_endpoint(error);
  remote_ = HostEndpoint{local.address().to_string(), std::to_string(local.port())};
}

void TproxyTcpFlow::open(FlowCompletion completion) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), completion = std::move(completion)] {
               completion(self->socket_.is_open()
                              ? std::nullopt
                              : std::optional(NetworkError{ENOTCONN, "the flow is closed"}));
             });
}

void TproxyTcpFlow::read(ReadCompletion completion) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kMaxRead);
  socket_.async_read_some(asio::buffer(*buffer),
                          [self = shared_from_this(), buffer, completion = std::move(completion)](
                              asio::error_code error, std::size_t size) {
                            buffer->resize(size);
                            if (error == asio::error::eof) {
                              completion({}, std::nullopt);
                            } else if (error) {
                              completion({}, error_of(error));
                            } else {
                              completion(std::move(*buffer), std::nullopt);
                            }
                          });
}

void TproxyTcpFlow::write(std::vector<std::uint8_t> data, FlowCompletion completion) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  asio::async_write(socket_, asio::buffer(*buffer),
                    [self = shared_from_this(), buffer, completion = std::move(completion)](
                        asio::error_code error, std::size_t) {
                      completion(error ? std::optional(error_of(error)) : std::nullopt);
                    });
}

std::optional<base::UniqueFd> TproxyTcpFlow::duplicateSocket() {
  auto copy = base::UniqueFd::duplicate(descriptor_);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

void TproxyTcpFlow::closeRead(std::optional<NetworkError> error) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
    if (error) {
      self->reset();
      return;
    }
    asio::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
  });
}

void TproxyTcpFlow::closeWrite(std::optional<NetworkError> error) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
    if (error) {
      self->reset();
      return;
    }
    asio::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  });
}

void TproxyTcpFlow::reset() {
  if (!socket_.is_open()) return;
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace qv::netext::network
