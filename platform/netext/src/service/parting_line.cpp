/*
 * Sends a last line to a caller that is turned away and closes its socket without blocking the
 * service. send_parting_line hands both to a PartingCaller, which writes the line, ends the
 * sending side, then reads and discards until the caller hangs up or the timer fires. Each pending
 * handler holds a shared_ptr to the object, so it lives while work is outstanding, and its
 * destructor gives back its place in the count.
 */
#include "parting_line.hpp"

#include <fmt/core.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

namespace qv::netext {
namespace {

// How long a caller that got its line may stay on before the service closes.
constexpr auto kHangUpBound = std::chrono::seconds(2);
// Callers taking their leave at once; beyond these a caller is closed without a line, so
// that a flood of refused callers cannot hold the service's descriptors.
constexpr int kMaxParting = 64;
std::atomic<int> parting{0};

struct PartingCaller : std::enable_shared_from_this<PartingCaller> {
  // The parameter `socket` is already moved from when `bound` is made, so the executor comes from
  // the member, which must stay declared before `bound`.
  PartingCaller(asio::local::stream_protocol::socket socket, std::string line)
      : socket(std::move(socket)), line(std::move(line)), bound(this->socket.get_executor()) {
    ++parting;
  }
  ~PartingCaller() { --parting; }

  void send() {
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(line), [self](asio::error_code error, std::size_t) {
      if (error) {
        self->close();
        return;
      }
      asio::error_code ignored;
      self->socket.shutdown(asio::socket_base::shutdown_send, ignored);
      self->bound.expires_after(kHangUpBound);
      self->bound.async_wait([self](asio::error_code waited) {
        if (!waited) self->close();
      });
      self->drain();
    });
  }

  void drain() {
    auto self = shared_from_this();
    socket.async_read_some(asio::buffer(discard), [self](asio::error_code error, std::size_t) {
      if (error) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  void close() {
    // Reached from the timer or from the read: the cancel releases the timer's reference and the
    // close ends a pending read, after which the object goes away.
    bound.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  }

  asio::local::stream_protocol::socket socket;
  std::string line;
  asio::steady_timer bound;
  std::array<char, 256> discard{};
};

}  // namespace

std::string refusal_line() {
  return nlohmann::json{{"ok", false}, {"refused", true}, {"error", kRefusedText}}.dump() + "\n";
}

std::string too_many_callers_line(std::size_t limit) {
  return nlohmann::json{
             {"ok", false},
             {"error", fmt::format("the VPN service is busy: {} callers are connected", limit)}}
             .dump() +
         "\n";
}

void send_parting_line(asio::local::stream_protocol::socket socket, std::string line) {
  if (parting >= kMaxParting) {
    asio::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<PartingCaller>(std::move(socket), std::move(line))->send();
}

}  // namespace qv::netext
