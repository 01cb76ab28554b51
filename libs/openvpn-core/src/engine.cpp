/*
 * Turns a parsed profile into a running connection. evaluate() has to succeed before run(), which
 * gives the stored profile, the configuration and the shared counters to a Connection and returns
 * its status.
 */
#include "engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include "connection.hpp"
#include "engine_state.hpp"
#include "profile.hpp"

namespace qv::openvpn_core {
namespace {

class Engine final : public Protocol {
 public:
  EvalConfig evaluate(const Config& config) override {
    auto profile = parse_profile(config.content);
    if (!profile) return {true, "PROFILE_REJECTED: unsupported directive " + profile.error()};
    profile_ = std::move(*profile);
    config_ = config;
    // run() needs only the parsed profile, so this copy of the text, private key included, is
    // overwritten first; clear() alone would leave the bytes in memory.
    base::wipe(config_.content.data(), config_.content.size());
    config_.content.clear();
    return {};
  }

  Status run(Client& client) override {
    if (!profile_) return {true, "PROFILE_REJECTED", "no profile was evaluated"};
    // The handler owns a share of the signal, so a stop that comes after run() has returned still
    // finds a live object, whose closed descriptor makes raise() write nothing.
    auto signal = std::make_shared<StopSignal>();
    if (Stop* stop = client.get_async_stop()) stop->on_stop([signal] { signal->raise(); });
    Connection connection(client, *profile_, config_, shared_, *signal);
    auto status = connection.run();
    signal->close();
    return status;
  }

  ConnectionInfo connection_info() override {
    std::lock_guard lock(shared_.info_mutex);
    return shared_.info;
  }
  TransportStats transport_stats() const override { return shared_.stats(); }
  std::int64_t error_count(std::size_t index) const override {
    return index < kErrorCount ? shared_.errors[index].load() : 0;
  }

 private:
  std::optional<Profile> profile_;
  Config config_;
  SharedState shared_;
};

}  // namespace

std::unique_ptr<Protocol> make_engine() {
  return std::make_unique<Engine>();
}

}  // namespace qv::openvpn_core
