/*
 * Reads intercepted app datagrams from one transparent socket and gives each app endpoint its own
 * source, which takes them to the provider or straight out to the network. receive_next waits for
 * the socket, drains it and calls deliver, which finds or creates the source: a Flow, or a Pass
 * when the handler declines. Answers travel back through a ReplySockets belonging to that app
 * endpoint. A source leaves the map through its `ended` callback, once a Flow is closed in both
 * directions or a Pass has been idle. The shared state has no lock, so work on it has to stay on
 * the loop.
 */
#include "tproxy_udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "qv/base/log.hpp"
#include "qv/base/socket_mark.hpp"
#include "qv/netext/process_table.hpp"

namespace qv::netext::network {
namespace {

using asio::ip::udp;

// UDP keeps its length in 16 bits, so a payload is at most 65535 - 8 = 65527 bytes and fits whole.
constexpr std::size_t kMaxDatagram = 65536;

SocketAddress socket_address(const udp::endpoint& endpoint) {
  return SocketAddress{endpoint.address().is_v4() ? AF_INET : AF_INET6,
                       endpoint.address().to_string(), endpoint.port()};
}

// Accepts numeric addresses and does no look-up: a host name gives nullopt.
std::optional<udp::endpoint> endpoint_of(const HostEndpoint& endpoint) {
  asio::error_code error;
  const auto address = asio::ip::make_address(endpoint.hostname, error);
  unsigned port = 0;
  // The range is checked before the cast below: "70000" parses but is refused, where the cast
  // alone would make it port 70000 - 65536 = 4464.
  if (error || std::sscanf(endpoint.port.c_str(), "%u", &port) != 1 || port > 65535) {
    return std::nullopt;
  }
  return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Without this option the kernel refuses to bind an address that is not the machine's own, so
// callers set it before bind. On failure errno holds the reason, which they turn into their error.
bool set_transparent(int fd, bool v4) {
  const int on = 1;
  return ::setsockopt(fd, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TRANSPARENT : IPV6_TRANSPARENT, &on,
                      sizeof on) == 0;
}

}  // namespace

void ReplySockets::send(const udp::endpoint& from, const udp::endpoint& to,
                        const std::vector<std::uint8_t>& data) {
  // A new `from` gets an empty pointer here, the sign that its socket is still to be made. Later
  // answers from the same endpoint go straight to the send.
  auto& socket = sockets_[from];
  if (!socket) {
    auto made = std::make_unique<udp::socket>(executor_);
    asio::error_code error;
    made->open(from.protocol(), error);
    const int on = 1;
    // Each app endpoint has its own ReplySockets, so two apps talking to one server both bind that
    // server's address and port. Without address reuse the second bind would fail.
    if (!error) ::setsockopt(made->native_handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!error && (!set_transparent(made->native_handle(), from.address().is_v4()) ||
                   !base::mark_socket(made->native_handle(), mark_))) {
      error = asio::error_code(errno, asio::system_category());
    }
    if (!error) made->bind(from, error);
    if (error) {
      // This leaves `socket` dangling, hence the return below. The next answer from this endpoint
      // tries again from the start.
      sockets_.erase(from);
      base::log::warn("qv_netext::split", "answering as {}: {}", from.address().to_string(),
                      error.message());
      return;
    }
    socket = std::move(made);
  }
  // A failed send loses the datagram, as UDP may anyway; the socket is kept for the next one.
  asio::error_code ignored;
  socket->send_to(asio::buffer(data), to, 0, ignored);
}

// What the datagrams of one app socket go to: a flow of the provider or a pass relay.
struct UdpInterception::Source {
  virtual ~Source() = default;
  virtual void deliver(const udp::endpoint& destination, std::vector<std::uint8_t> data) = 0;
};

// The provider's calls are posted to the loop, which is why the queue, the pending read and the
// closed flags need no lock. Tasks that use the flow hold a shared pointer to it, so it survives
// its removal from the sources until they are done.
class UdpInterception::Flow final : public UdpFlow,
                                    public Source,
                                    public FlowLoop::Member,
                                    public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::shared_ptr<FlowLoop> loop, udp::endpoint app, FlowMetaData metaData,
       std::shared_ptr<ReplySockets> replies, std::function<void()> ended)
      : loop_(std::move(loop)),
        app_(std::move(app)),
        metaData_(std::move(metaData)),
        replies_(std::move(replies)),
        ended_(std::move(ended)) {}

  FlowMetaData metaData() const override { return metaData_; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  void open(FlowCompletion completion) override {
    // UDP has no handshake to wait for, so opening reports success without touching the network.
    loop_->post([completion = std::move(completion)] { completion(std::nullopt); });
  }
  void closeRead(std::optional<NetworkError>) override {
    loop_->post([self = shared_from_this()] { self->close(true); });
  }
  void closeWrite(std::optional<NetworkError>) override {
    loop_->post([self = shared_from_this()] { self->close(false); });
  }
  void readDatagrams(ReadCompletion completion) override {
    loop_->post([self = shared_from_this(), completion = std::move(completion)] {
      // Datagrams that arrived before the read are waiting in queued_ and answer it at once;
      // otherwise it stays pending until the next deliver.
      self->pending_ = std::move(completion);
      self->hand_over();
    });
  }
  void writeDatagrams(std::vector<std::vector<std::uint8_t>> datagrams,
                      std::vector<HostEndpoint> sentBy, FlowCompletion completion) override {
    loop_->post([self = shared_from_this(), datagrams = std::move(datagrams),
                 sentBy = std::move(sentBy), completion = std::move(completion)] {
      // `sentBy[i]` is the remote peer and becomes the source of datagram i. Pairing stops at the
      // shorter list, so three datagrams with two endpoints send two. An endpoint that does not
      // parse skips its datagram, and the completion still reports success.
      for (std::size_t i = 0; i < datagrams.size() && i < sentBy.size(); ++i) {
        if (auto from = endpoint_of(sentBy[i]))
          self->replies_->send(*from, self->app_, datagrams[i]);
      }
      completion(std::nullopt);
    });
  }

  // The answering sockets go; the flow's calls do nothing from now on.
  void release() override { replies_.reset(); }

  void deliver(const udp::endpoint& destination, std::vector<std::uint8_t> data) override {
    if (read_closed_) return;
    queued_.emplace_back(std::move(data), HostEndpoint{destination.address().to_string(),
                                                       std::to_string(destination.port())});
    hand_over();
  }

 private:
  // Answers a waiting read with the whole queue: three queued datagrams go out in one completion.
  // It needs both a read and a datagram, so a read is not completed with an empty batch.
  void hand_over() {
    if (!pending_ || queued_.empty()) return;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::optional<HostEndpoint>> endpoints;
    for (auto& [data, endpoint] : queued_) {
      datagrams.push_back(std::move(data));
      endpoints.emplace_back(std::move(endpoint));
    }
    queued_.clear();
    // pending_ is null before the completion runs, so a completion is called once and a read
    // stored meanwhile is not wiped.
    std::exchange(pending_, nullptr)(std::move(datagrams), std::move(endpoints), std::nullopt);
  }

  void close(bool reading) {
    (reading ? read_closed_ : write_closed_) = true;
    // This drops the map's reference to the flow; the caller's `self` keeps it alive until the
    // call returns. The exchange makes it run once, even if a side is closed again.
    if (read_closed_ && write_closed_ && ended_) std::exchange(ended_, nullptr)();
  }

  const std::shared_ptr<FlowLoop> loop_;
  udp::endpoint app_;
  FlowMetaData metaData_;
  std::shared_ptr<ReplySockets> replies_;
  std::function<void()> ended_;
  ReadCompletion pending_;
  std::deque<std::pair<std::vector<std::uint8_t>, HostEndpoint>> queued_;
  bool read_closed_ = false;
  bool write_closed_ = false;
};

// A declined flow: its datagrams leave from a socket with the pass mark, the way they would
// have gone, and the answers come back as from their senders.
class UdpInterception::Pass final : public Source, public std::enable_shared_from_this<Pass> {
 public:
  Pass(asio::any_io_executor executor, udp::endpoint app, std::uint32_t mark,
       std::shared_ptr<ReplySockets> replies, std::function<void()> ended)
      : socket_(executor),
        timer_(executor),
        app_(std::move(app)),
        mark_(mark),
        replies_(std::move(replies)),
        ended_(std::move(ended)) {}

  void deliver(const udp::endpoint& destination, std::vector<std::uint8_t> data) override {
    // The socket is opened on the first datagram because its destination decides between IPv4 and
    // IPv6.
    if (!socket_.is_open()) {
      asio::error_code error;
      socket_.open(destination.protocol(), error);
      if (error || !base::mark_socket(socket_.native_handle(), mark_)) return;
      receive_next();
    }
    asio::error_code ignored;
    socket_.send_to(asio::buffer(data), destination, 0, ignored);
    touch();
  }

  ~Pass() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void receive_next() {
    // The handler holds a weak pointer: a shared one would let the outstanding receive keep the
    // relay alive after the map dropped it. The answer is copied out because the next receive
    // reuses buffer_.
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_,
        [weak = weak_from_this()](asio::error_code error, std::size_t size) {
          auto self = weak.lock();
          if (!self || error) return;
          self->replies_->send(
              self->sender_, self->app_,
              std::vector<std::uint8_t>(self->buffer_.begin(), self->buffer_.begin() + size));
          self->touch();
          self->receive_next();
        });
  }

  void touch() {
    // Moving the expiry cancels the earlier wait, whose handler then returns on its error.
    // Datagrams at 0 s and 40 s end the relay at 100 s, not at 60 s; answers count too.
    timer_.expires_after(kPassIdle);
    timer_.async_wait([weak = weak_from_this()](asio::error_code error) {
      auto self = weak.lock();
      if (!self || error) return;
      if (self->ended_) std::exchange(self->ended_, nullptr)();
    });
  }

  udp::socket socket_;
  asio::steady_timer timer_;
  udp::endpoint app_;
  std::uint32_t mark_;
  std::shared_ptr<ReplySockets> replies_;
  std::function<void()> ended_;
  std::array<std::uint8_t, kMaxDatagram> buffer_{};
  udp::endpoint sender_;
};

UdpInterception::UdpInterception(std::shared_ptr<FlowLoop> loop, FlowHandler handler,
                                 std::uint32_t pass_mark)
    : loop_(std::move(loop)),
      handler_(std::move(handler)),
      pass_mark_(pass_mark),
      buffer_(kMaxDatagram) {}

UdpInterception::~UdpInterception() {
  *alive_ = false;
  // The flag cleared above comes first, so handlers and `ended` callbacks that run later leave
  // this object alone.
  if (socket_) {
    asio::error_code ignored;
    socket_->close(ignored);
  }
}

Result<std::uint16_t, std::string> UdpInterception::listen(const asio::ip::address& loopback) {
  socket_ = std::make_unique<udp::socket>(loop_->executor());
  // Port 0 makes the kernel pick a free port, which is read back for the return value.
  const udp::endpoint at(loopback, 0);
  asio::error_code error;
  socket_->open(at.protocol(), error);
  const bool v4 = loopback.is_v4();
  const int on = 1;
  if (!error &&
      (!set_transparent(socket_->native_handle(), v4) ||
       ::setsockopt(socket_->native_handle(), v4 ? SOL_IP : SOL_IPV6,
                    v4 ? IP_RECVORIGDSTADDR : IPV6_RECVORIGDSTADDR, &on, sizeof on) != 0)) {
    error = asio::error_code(errno, asio::system_category());
  }
  if (!error) socket_->bind(at, error);
  if (!error) socket_->non_blocking(true, error);
  if (error) return qv::unexpected("listening for UDP: " + error.message());
  receive_next();
  return socket_->local_endpoint().port();
}

void UdpInterception::receive_next() {
  // Waits for readability instead of receiving, since asio's receive calls do not return the
  // control messages that carry the original destination.
  socket_->async_wait(udp::socket::wait_read, [this, alive = alive_](asio::error_code error) {
    if (!*alive || error) return;
    for (;;) {
      sockaddr_storage from{};
      std::array<char, 256> control{};
      iovec vector{buffer_.data(), buffer_.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t size = ::recvmsg(socket_->native_handle(), &message, MSG_DONTWAIT);
      // Ends the drain, normally because the socket is empty. A size of 0 is an empty datagram and
      // is still delivered.
      if (size < 0) break;
      std::optional<udp::endpoint> destination;
      for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if ((part->cmsg_level == SOL_IP && part->cmsg_type == IP_ORIGDSTADDR) ||
            (part->cmsg_level == SOL_IPV6 && part->cmsg_type == IPV6_ORIGDSTADDR)) {
          udp::endpoint original;
          // The length without its header is the address size: for IPv4 on a 64-bit system 32 - 16
          // = 16 bytes. The family copied with it tells the endpoint which IP version it holds.
          std::memcpy(original.data(), CMSG_DATA(part),
                      std::min<std::size_t>(part->cmsg_len - CMSG_LEN(0), original.capacity()));
          destination = original;
        }
      }
      if (!destination) continue;
      udp::endpoint app;
      std::memcpy(app.data(), &from, std::min<std::size_t>(message.msg_namelen, app.capacity()));
      deliver(app, *destination,
              std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + size));
    }
    receive_next();
  });
}

void UdpInterception::deliver(const udp::endpoint& app, const udp::endpoint& destination,
                              std::vector<std::uint8_t> data) {
  auto it = sources_.find(app);
  if (it == sources_.end()) {
    auto replies = std::make_shared<ReplySockets>(loop_->executor(), pass_mark_);
    // A provider may hold its flow longer than the interception lives; the shared flag then keeps
    // the callback away from the destroyed map.
    auto ended = [this, app, alive = alive_] {
      if (*alive) sources_.erase(app);
    };
    auto flow = std::make_shared<Flow>(
        loop_, app, find_socket_owner(IPPROTO_UDP, socket_address(app), std::nullopt), replies,
        ended);
    loop_->add(flow);
    std::shared_ptr<Source> source = flow;
    // The handler decides before the first datagram is delivered, so a declined flow has nothing
    // queued and the relay gets that datagram instead.
    if (!handler_(flow))
      source = std::make_shared<Pass>(loop_->executor(), app, pass_mark_, replies, ended);
    it = sources_.emplace(app, std::move(source)).first;
  }
  // The copy keeps the source alive through the call even if its map entry is erased meanwhile.
  auto source = it->second;
  source->deliver(destination, std::move(data));
}

}  // namespace qv::netext::network
