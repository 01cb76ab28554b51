#include "qv/vpn_core/resolver.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "qv/base/duration_text.hpp"
#include "qv/vpn_core/dns_cache.hpp"

namespace qv::vpn_core {
namespace {

constexpr std::string_view kAbnormalEnd = "the lookup ended abnormally";

// Where one resolve meets its lookup task. The first answer stays; later ones are ignored.
class LookupSlot {
 public:
  void fill(LookupResult answer) {
    {
      std::lock_guard lock(mutex_);
      if (answer_) return;
      answer_ = std::move(answer);
    }
    filled_.notify_all();
  }

  LookupResult wait() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [this] { return answer_.has_value(); });
    return *answer_;
  }

  // Nothing when no answer came within `timeout`.
  std::optional<LookupResult> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!filled_.wait_for(lock, timeout, [this] { return answer_.has_value(); })) return {};
    return *answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::optional<LookupResult> answer_;
};

// Owned by the lookup task. Should the task be destroyed without answering (the spawner
// dropped it or could not start it), the waiting resolve learns of an abnormal end instead
// of waiting forever.
class SlotFiller {
 public:
  explicit SlotFiller(std::shared_ptr<LookupSlot> slot) : slot_(std::move(slot)) {}
  SlotFiller(const SlotFiller&) = delete;
  SlotFiller& operator=(const SlotFiller&) = delete;
  ~SlotFiller() { slot_->fill(unexpected(LookupError{std::string(kAbnormalEnd)})); }

  void fill(LookupResult answer) { slot_->fill(std::move(answer)); }

 private:
  std::shared_ptr<LookupSlot> slot_;
};

SocketAddresses with_port_zero(const Addresses& addresses) {
  SocketAddresses out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) out.emplace_back(address, 0);
  return out;
}

}  // namespace

LookupResult lookup_with_system(const std::string& host) {
  return system_lookup(host);
}

void spawn_thread(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (...) {
    // No thread: the task is destroyed unrun, which its owner treats as an abnormal end.
  }
}

struct Resolver::Inner {
  Inner(std::filesystem::path path, ResolverOptions options)
      : cache(std::move(path)),
        lookup_function(options.lookup ? std::move(options.lookup) : lookup_with_system),
        lookup_timeout(options.lookup_timeout),
        spawn(options.spawn ? std::move(options.spawn) : spawn_thread),
        log_sink(std::move(options.log)) {}

  void log(ResolverLogLevel level, const std::string& message) const {
    if (log_sink) log_sink(level, message);
  }

  void keep(const std::string& host, const Addresses& addresses) {
    auto kept = cache.keep(host, addresses);
    if (!kept) {
      log(ResolverLogLevel::Warning,
          fmt::format("keeping the addresses of {}: {}", host, kept.error()));
    }
  }

  LookupResult ask(const std::string& host) const {
    if (auto literal = address_literal(host)) return Addresses{*literal};
    try {
      return lookup_function(std::string(host));
    } catch (...) {
      return unexpected(LookupError{std::string(kAbnormalEnd)});
    }
  }

  LookupResult lookup(const std::string& host) {
    auto answer = ask(host);
    if (answer && !answer->empty()) keep(host, *answer);
    return answer;
  }

  DnsCache cache;
  const LookupFunction lookup_function;
  const std::chrono::milliseconds lookup_timeout;
  const TaskSpawner spawn;
  const ResolverLog log_sink;
};

namespace {

// Starts `lookup` on a task of its own; the task holds the shared state, so it may outlive
// the resolve that started it and still remember a late answer.
template <class Inner>
std::shared_ptr<LookupSlot> start_lookup(const std::shared_ptr<Inner>& inner,
                                         const std::string& host) {
  auto slot = std::make_shared<LookupSlot>();
  std::function<void()> task = [inner, host, filler = std::make_shared<SlotFiller>(slot)] {
    filler->fill(inner->lookup(host));
  };
  try {
    inner->spawn(std::move(task));
  } catch (...) {
    // The task dies with this scope and reports an abnormal end.
  }
  return slot;
}

}  // namespace

Resolver::Resolver(std::filesystem::path path, ResolverOptions options)
    : inner_(std::make_shared<Inner>(std::move(path), std::move(options))) {}

Result<SocketAddresses, LookupError> Resolver::resolve(const std::string& host) const {
  if (address_literal(host)) {
    auto answer = inner_->lookup(host);
    if (!answer) return unexpected(std::move(answer.error()));
    return with_port_zero(*answer);
  }

  const Addresses kept = inner_->cache.kept(host);
  const auto slot = start_lookup(inner_, host);

  if (kept.empty()) {
    auto answer = slot->wait();
    if (!answer) return unexpected(std::move(answer.error()));
    return with_port_zero(*answer);
  }

  auto answer = slot->wait_for(inner_->lookup_timeout);
  if (!answer) {
    inner_->log(ResolverLogLevel::Info,
                fmt::format("no answer for {} within {}: the addresses that last worked", host,
                            base::duration_text(inner_->lookup_timeout)));
    return with_port_zero(kept);
  }
  if (!*answer || (*answer)->empty()) {
    inner_->log(ResolverLogLevel::Info,
                fmt::format("looking {} up failed: the addresses that last worked", host));
    return with_port_zero(kept);
  }
  return with_port_zero(**answer);
}

LookupResult Resolver::lookup(const std::string& host) const {
  return inner_->lookup(host);
}

Addresses Resolver::kept(const std::string& host) const {
  return inner_->cache.kept(host);
}

const std::filesystem::path& Resolver::path() const {
  return inner_->cache.path();
}

}  // namespace qv::vpn_core
