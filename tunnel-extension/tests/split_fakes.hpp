/*
 * Most calls here finish inline: opening a flow, writing to it and sending on a connection invoke
 * their completions before returning. Reads, receives and settings requests are instead held until
 * the test supplies data, calls the stored completion or calls settingsDone. What the code under
 * test did is left in public members for assertions. FakeProxySystem hands out a
 * ScriptedConnection per request and keeps a shared pointer to it, so the test can move that same
 * object through its states.
 */
#pragma once

// Fakes of the system's side of the split proxy: flows the test drives, a proxy system that
// records what the proxy asks, and a scripted outgoing connection. Single-threaded: the test
// calls the completions itself.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fake_code_verifier.hpp"
#include "qv/netext/proxy_provider.hpp"

namespace qv::tunnel_extension::testing {

using Bytes = std::vector<std::uint8_t>;

// A string literal arrives here without its terminating NUL, so bytes("ping") holds exactly four
// bytes.
inline Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// What a flow's app side saw.
struct FlowRecord {
  bool opened = false;
  // The two levels tell three cases apart: outer empty means not closed, outer set with inner
  // empty means closed cleanly, and both set means closed with that error. Assigning an empty
  // error still sets the outer level.
  std::optional<std::optional<netext::NetworkError>> readClosed;   // set once closed
  std::optional<std::optional<netext::NetworkError>> writeClosed;  // set once closed
};

class FakeTcpFlow final : public netext::TcpFlow {
 public:
  FakeTcpFlow(netext::FlowMetaData metaData, std::optional<netext::HostEndpoint> remote)
      : metaData_(std::move(metaData)), remote_(std::move(remote)) {}

  netext::FlowMetaData metaData() const override { return metaData_; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  std::optional<netext::HostEndpoint> remoteEndpoint() const override { return remote_; }
  void open(netext::FlowCompletion completion) override {
    // Set even when openError makes the open fail, so this says that open was called, not that it
    // succeeded.
    record.opened = true;
    completion(openError);
  }
  void closeRead(std::optional<netext::NetworkError> error) override { record.readClosed = error; }
  void closeWrite(std::optional<netext::NetworkError> error) override {
    record.writeClosed = error;
  }
  void read(ReadCompletion completion) override {
    // One read is held at a time, and a second call replaces the first completion. If data is
    // already queued, the completion runs before read returns.
    pending_ = std::move(completion);
    deliver();
  }
  void write(Bytes data, netext::FlowCompletion completion) override {
    written.insert(written.end(), data.begin(), data.end());
    completion(std::nullopt);
  }

  // The app sends data; empty data closes its sending side.
  void appSends(Bytes data) {
    // Queued rather than handed straight over, so data sent before the relay reads is kept in
    // order. FakeUdpFlow has no such queue.
    fromApp_.push_back(std::move(data));
    deliver();
  }

  FlowRecord record;
  Bytes written;
  // Must be set before open runs, because open passes it to the completion at once.
  std::optional<netext::NetworkError> openError;

 private:
  void deliver() {
    if (!pending_ || fromApp_.empty()) return;
    // Both the completion and its data leave the members before the call, because the completion
    // may call read again from inside. One read takes one chunk: after appSends("ping") and
    // appSends({}), the first read gets the four bytes and the next gets the empty chunk.
    auto completion = std::exchange(pending_, nullptr);
    auto data = std::move(fromApp_.front());
    fromApp_.pop_front();
    completion(std::move(data), std::nullopt);
  }

  netext::FlowMetaData metaData_;
  std::optional<netext::HostEndpoint> remote_;
  ReadCompletion pending_;
  std::deque<Bytes> fromApp_;
};

class FakeUdpFlow final : public netext::UdpFlow {
 public:
  explicit FakeUdpFlow(netext::FlowMetaData metaData) : metaData_(std::move(metaData)) {}

  netext::FlowMetaData metaData() const override { return metaData_; }
  std::optional<std::string> remoteHostname() const override { return std::nullopt; }
  void open(netext::FlowCompletion completion) override {
    record.opened = true;
    completion(std::nullopt);
  }
  void closeRead(std::optional<netext::NetworkError> error) override { record.readClosed = error; }
  void closeWrite(std::optional<netext::NetworkError> error) override {
    record.writeClosed = error;
  }
  // Nothing is delivered here, so a datagram reaches the relay only if this was called before
  // appSends.
  void readDatagrams(ReadCompletion completion) override { pending_ = std::move(completion); }
  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<netext::HostEndpoint> sentBy,
                      netext::FlowCompletion completion) override {
    // The two vectors run in parallel, so sentBy needs at least as many entries as datagrams.
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      written.emplace_back(std::move(datagrams[i]), sentBy[i]);
    }
    completion(std::nullopt);
  }

  // The app sends datagrams; none closes the flow. False when the relay was not reading.
  bool appSends(std::vector<std::pair<Bytes, netext::HostEndpoint>> datagrams) {
    // The datagrams are not kept for a later read, so a test should check the result.
    if (!pending_) return false;
    std::vector<Bytes> data;
    std::vector<std::optional<netext::HostEndpoint>> endpoints;
    for (auto& [bytes, endpoint] : datagrams) {
      data.push_back(std::move(bytes));
      endpoints.emplace_back(std::move(endpoint));
    }
    // The held completion is cleared before it runs, so that a new readDatagrams made from inside
    // it is not wiped out afterwards.
    std::exchange(pending_, nullptr)(std::move(data), std::move(endpoints), std::nullopt);
    return true;
  }
  bool appCloses() {
    if (!pending_) return false;
    // Three empty optionals stand for the end of the flow: no datagrams, no endpoints and no
    // error.
    std::exchange(pending_, nullptr)(std::nullopt, std::nullopt, std::nullopt);
    return true;
  }

  FlowRecord record;
  std::vector<std::pair<Bytes, netext::HostEndpoint>> written;

 private:
  netext::FlowMetaData metaData_;
  ReadCompletion pending_;
};

// An outgoing connection that records and lets the test drive its state and receives.
class ScriptedConnection final : public netext::OutgoingConnection {
 public:
  void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }
  // No state follows from starting; the test must call enter to report Ready or anything else.
  void start(asio::any_io_executor) override { started = true; }
  void send(Bytes content, bool final, netext::FlowCompletion completion) override {
    sent.insert(sent.end(), content.begin(), content.end());
    // The end mark stays set once seen, while the content of successive sends is joined in sent
    // without boundaries.
    if (final) sentEnd = true;
    completion(std::nullopt);
  }
  // The size limits are ignored. The test answers by calling pendingReceive with whatever data,
  // end flag and error it wants.
  void receive(std::size_t, std::size_t, ReceiveCompletion completion) override {
    pendingReceive = std::move(completion);
  }
  void cancel() override {
    ++cancels;
    // The state handler runs inside cancel, so its effects are visible as soon as cancel returns.
    enter(netext::ConnectionState::Cancelled);
  }

  // The handler may remove itself while it runs: it is called from a copy.
  void enter(netext::ConnectionState state, std::optional<netext::NetworkError> error = {}) {
    if (auto handler = handler_) handler(state, std::move(error));
  }
  bool hasHandler() const { return static_cast<bool>(handler_); }

  bool started = false;
  Bytes sent;
  bool sentEnd = false;
  int cancels = 0;
  ReceiveCompletion pendingReceive;

 private:
  StateHandler handler_;
};

class FakeProxySystem final : public netext::ProxySystem {
 public:
  void set_proxy_network_settings(std::optional<netext::ProxyNetworkSettings> settings,
                                  netext::SettingsCompletion completion) override {
    // The settings stay in applied for inspection, while the completion waits in its own queue, so
    // a test can look at a request before deciding its outcome.
    applied.push_back(std::move(settings));
    completions.push_back(std::move(completion));
  }
  void cancel_proxy(std::optional<netext::ProviderError>) override { ++cancels; }
  nlohmann::json provider_configuration() const override { return configuration; }
  std::shared_ptr<netext::OutgoingConnection> connection(
      netext::Transport transport, const netext::HostEndpoint& endpoint) override {
    // Recorded together with the connection made, so the same index in connected and connections
    // refers to one request.
    connected.emplace_back(transport, endpoint);
    auto made = std::make_shared<ScriptedConnection>();
    connections.push_back(made);
    return made;
  }
  std::shared_ptr<netext::CodeVerifier> code_verifier() override { return verifier; }

  // Completes the oldest settings request.
  void settingsDone(std::optional<netext::ProviderError> error = std::nullopt) {
    // At least one request must be waiting, since front on an empty deque is undefined. The entry
    // is removed before the call, so the completion may ask for new settings.
    auto completion = std::move(completions.front());
    completions.pop_front();
    completion(std::move(error));
  }

  nlohmann::json configuration = nlohmann::json::object();
  std::shared_ptr<netext::testing::FakeCodeVerifier> verifier =
      std::make_shared<netext::testing::FakeCodeVerifier>();
  std::vector<std::optional<netext::ProxyNetworkSettings>> applied;
  std::deque<netext::SettingsCompletion> completions;
  std::vector<std::pair<netext::Transport, netext::HostEndpoint>> connected;
  std::vector<std::shared_ptr<ScriptedConnection>> connections;
  int cancels = 0;
};

}  // namespace qv::tunnel_extension::testing
