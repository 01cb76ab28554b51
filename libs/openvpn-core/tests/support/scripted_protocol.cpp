/*
 * Stands in for the real protocol and plays a fixed list of steps against a client, so tests can
 * try client behaviour without a server. install registers a factory that gives each new protocol
 * its own copy of the script but the same Trace, through which a test sees profiles, descriptors
 * and run counts. run plays the steps, then may keep ticking the client's clock until it is
 * stopped. reset puts an empty factory in place of the scripted one.
 */
#include "scripted_protocol.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

namespace qv::openvpn_core::script {
namespace {

using Clock = std::chrono::steady_clock;

// mutex_ guards the stop flag and the values that the getters return, since these may be asked for
// from another thread during run. The Trace has a mutex of its own because several instances can
// share it.
class Scripted final : public Protocol {
 public:
  Scripted(Script script, std::shared_ptr<Trace> trace)
      : script_(std::move(script)), trace_(std::move(trace)) {}

  EvalConfig evaluate(const Config& config) override {
    {
      // Recorded before the refusal below, so a test can also see profiles that the script
      // rejects.
      std::lock_guard lock(trace_->mutex);
      trace_->profiles.push_back(config.content);
      trace_->configs.push_back(config);
    }
    if (script_.reject_profile) return {true, "ERR_PROFILE_OPTION: scripted refusal"};
    tick_ = std::chrono::milliseconds(config.clock_tick_ms);
    return check_profile(config);
  }

  Status run(Client& client) override {
    ++trace_->runs;
    Stop* stop = client.get_async_stop();
    if (stop != nullptr) {
      // The callback leaves a flag behind and wakes the waiter, so a stop that comes while steps
      // still play is not lost. If the client has no stop object, nothing sets the flag, and a
      // script with until_stopped would not return.
      stop->on_stop([this] {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        woken_.notify_all();
      });
    }
    Status status = play(client);
    if (!status.error && script_.until_stopped) wait_stopped(client);
    ++trace_->ended;
    // A failed step takes precedence over the script's own status. After a stop the result is the
    // empty status from play.
    return status.error || script_.until_stopped ? status : script_.status;
  }

  ConnectionInfo connection_info() override {
    std::lock_guard lock(mutex_);
    return info_;
  }
  TransportStats transport_stats() const override {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  // The index is not checked, so it must be below kErrorCount.
  std::int64_t error_count(std::size_t index) const override {
    std::lock_guard lock(mutex_);
    return counts_[index];
  }

 private:
  // Reports the failure in the counter, as a fatal event and in the status, so the three agree.
  Status tun_failed(Client& client) {
    count("TUN_SETUP_FAILED");
    client.event({true, true, "TUN_SETUP_FAILED", "scripted"});
    return {true, "TUN_SETUP_FAILED", "tun setup failed"};
  }

  void count(std::string_view name) {
    const auto found = std::ranges::find(kErrorNames, name);
    std::lock_guard lock(mutex_);
    // A name missing from kErrorNames is dropped without a count.
    if (found != std::end(kErrorNames)) ++counts_[found - std::begin(kErrorNames)];
  }

  // Runs the steps in order and ends at the first tunnel failure. The client is called without
  // mutex_ held, so its callback may ask for connection info or statistics without a deadlock.
  Status play(Client& client) {
    for (const auto& step : script_.steps) {
      if (const auto* emit = std::get_if<Emit>(&step)) {
        client.event({emit->error, emit->fatal, emit->name, {}});
      } else if (const auto* build = std::get_if<Build>(&step)) {
        if (!build->call(client)) return tun_failed(client);
      } else if (std::holds_alternative<Establish>(step)) {
        const int descriptor = client.tun_builder_establish();
        {
          std::lock_guard lock(trace_->mutex);
          // A negative descriptor is recorded too, before it ends the run.
          trace_->descriptors.push_back(descriptor);
        }
        if (descriptor < 0) return tun_failed(client);
      } else if (const auto* error = std::get_if<CountError>(&step)) {
        count(error->name);
      } else if (const auto* connected = std::get_if<Connected>(&step)) {
        std::lock_guard lock(mutex_);
        info_ = connected->info;
      } else if (const auto* traffic = std::get_if<Traffic>(&step)) {
        std::lock_guard lock(mutex_);
        stats_.bytes_in = traffic->bytes_in;
        stats_.bytes_out = traffic->bytes_out;
        stats_.last_packet_received = traffic->last_packet_received;
      }
    }
    return {};
  }

  // Ticks the client's clock until the stop, then for `ignore_stop` longer.
  void wait_stopped(Client& client) {
    // A tick of zero or less becomes 100 ms; otherwise the wait below would return at once and the
    // loop would spin.
    const auto tick = tick_.count() > 0 ? tick_ : std::chrono::milliseconds(100);
    std::optional<Clock::time_point> end;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // There is no condition on the wait: an early wake only brings the next check forward.
        woken_.wait_for(lock, tick);
        // The end is fixed once, when the stop is first seen. With ignore_stop at 300 ms and a 100
        // ms tick, the client gets about three more ticks; with zero the loop returns right away.
        if (stopped_ && !end) end = Clock::now() + script_.ignore_stop;
      }
      if (end && Clock::now() >= *end) return;
      client.clock_tick();
    }
  }

  const Script script_;
  const std::shared_ptr<Trace> trace_;
  std::chrono::milliseconds tick_{100};
  // Mutable because the const getters lock it as well.
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool stopped_ = false;
  ConnectionInfo info_;
  TransportStats stats_;
  std::int64_t counts_[kErrorCount] = {};
};

}  // namespace

// The steps of a successful connection. The tunnel is configured before Establish, and Connected
// stores the info before the event goes out, so a client that asks for it on CONNECTED finds it
// defined.
std::vector<Step> connects() {
  return {
      Build{[](Client& c) { return c.tun_builder_new(); }},
      Build{[](Client& c) { return c.tun_builder_set_remote_address("10.99.0.4", false); }},
      Build{[](Client& c) {
        return c.tun_builder_add_address("10.8.0.2", 24, "10.8.0.1", false, false);
      }},
      Build{[](Client& c) { return c.tun_builder_reroute_gw(true, false, 0); }},
      Build{[](Client& c) {
        DnsOptions dns;
        dns.servers[0].addresses.push_back({"10.8.0.1", 0});
        return c.tun_builder_set_dns_options(dns);
      }},
      Build{[](Client& c) { return c.tun_builder_set_mtu(1500); }},
      Establish{},
      Connected{{true, "10.8.0.2", "10.99.0.4", "1194", "UDPv4"}},
      Emit{"CONNECTED"},
  };
}

std::shared_ptr<Trace> install(Script script) {
  auto trace = std::make_shared<Trace>();
  // The factory holds the script and a share of the trace, so both outlive this call and the trace
  // stays the one returned to the test.
  use_protocol(
      [script = std::move(script), trace] { return std::make_unique<Scripted>(script, trace); });
  return trace;
}

void reset() {
  use_protocol({});
}

}  // namespace qv::openvpn_core::script
