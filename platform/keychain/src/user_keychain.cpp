#include "qv/keychain/user_keychain.hpp"

#include <gio/gio.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/select.hpp"
#include "qv/base/timer.hpp"
#include "sealed_files.hpp"
#include "secret_service.hpp"

namespace qv::keychain {
namespace {

namespace fs = std::filesystem;

// An XDG base folder: the variable when it holds an absolute path, else `fallback` below HOME.
// The user's own base is taken with its links resolved; below it nothing may be a link.
std::optional<fs::path> xdg_base(const char* variable, const char* fallback) {
  fs::path base;
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/') {
    base = value;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    base = fs::path(home) / fallback;
  }
  std::error_code error;
  auto resolved = fs::weakly_canonical(base, error);
  return error ? base : resolved;
}

struct CancellableUnref {
  void operator()(GCancellable* cancellable) const { g_object_unref(cancellable); }
};
using Cancellable = std::shared_ptr<GCancellable>;

Cancellable make_cancellable() {
  return Cancellable(g_cancellable_new(), CancellableUnref());
}

// The item's data as the caller's text: data that is not UTF-8 is an empty text.
base::SecureString text_of(const base::SecureBuffer& data) {
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  if (data.empty() || !g_utf8_validate(bytes, static_cast<gssize>(data.size()), nullptr)) {
    return {};
  }
  return base::SecureString(std::string_view(bytes, data.size()));
}

std::span<const std::uint8_t> bytes_of(const base::SecureString& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<SealedFilesPlace> SealedFilesPlace::from_environment() {
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return SealedFilesPlace{.folder = *data / "quorvel" / "keychain",
                          .key_file = *config / "quorvel" / "keychain.key"};
}

// The worker thread and the two backends it alone uses.
class UserKeychain::Worker {
 public:
  explicit Worker(SealedFilesPlace place) : files_(std::move(place)) {}

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (GCancellable* running : running_) g_cancellable_cancel(running);
    }
    pool_.join();
  }

  // Runs `work` on the worker unless the call was cancelled (or the worker stops) first.
  // `work` is copied: the caller may stop waiting before it runs.
  template <class Value, class Work>
  void post(Cancellable cancellable, base::OneShotSender<Result<Value, Status>> sender,
            const Work& work) {
    asio::post(pool_, [this, cancellable = std::move(cancellable), sender = std::move(sender),
                       work]() mutable {
      if (!enter(cancellable.get())) {
        sender.send(unexpected(kNoAnswer));
        return;
      }
      auto result = work(*this, cancellable.get());
      leave(cancellable.get());
      sender.send(std::move(result));
    });
  }

  Result<base::SecureString, Status> find(const ItemKey& key, GCancellable* cancellable) {
    auto with_service = service_.available(cancellable);
    if (!with_service) return unexpected(with_service.error());
    if (*with_service) {
      auto found = service_.find(key, cancellable);
      if (!found) return unexpected(found.error());
      if (*found) return text_of(**found);
    }
    auto filed = files_.find(key);
    if (!filed) return unexpected(filed.error());
    if (!*filed) return unexpected(kUserItemAbsent);
    return text_of(**filed);
  }

  Result<void, Status> put(const ItemKey& key, const std::string& label,
                           const base::SecureString& data, GCancellable* cancellable) {
    auto with_service = service_.available(cancellable);
    if (!with_service) return unexpected(with_service.error());
    if (!*with_service) return files_.put(key, label, bytes_of(data));
    auto stored = service_.put(key, label, bytes_of(data), cancellable);
    if (!stored) return stored;
    // The item now lives in the Secret Service; a file copy of it goes.
    auto moved = files_.remove(key);
    if (!moved) {
      base::log::warn("qv_keychain", "an item kept in the Secret Service left its file: status {}",
                      moved.error());
    }
    return {};
  }

  Result<void, Status> remove(const ItemKey& key, GCancellable* cancellable) {
    auto with_service = service_.available(cancellable);
    if (!with_service) return unexpected(with_service.error());
    auto filed = files_.remove(key);
    if (*with_service) {
      auto removed = service_.remove(key, cancellable);
      if (!removed) return removed;
    }
    return filed;
  }

 private:
  bool enter(GCancellable* cancellable) {
    std::lock_guard lock(mutex_);
    if (stopping_ || g_cancellable_is_cancelled(cancellable)) return false;
    running_.insert(cancellable);
    return true;
  }
  void leave(GCancellable* cancellable) {
    std::lock_guard lock(mutex_);
    running_.erase(cancellable);
  }

  SealedFiles files_;
  SecretServiceStore service_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::set<GCancellable*> running_;
  asio::thread_pool pool_{1};  // last: joined before the backends go
};

UserKeychain::UserKeychain(base::Clock& clock, UserKeychainOptions options)
    : clock_(clock),
      time_out_(options.time_out),
      worker_(std::make_unique<Worker>(std::move(options.files))) {}

UserKeychain::~UserKeychain() = default;

template <class Value, class Work>
asio::awaitable<Result<Value, Status>> UserKeychain::call(Work& work) {
  auto cancellable = make_cancellable();
  auto [sender, receiver] = base::make_one_shot<Result<Value, Status>>();
  worker_->post<Value>(cancellable, std::move(sender), work);
  const auto deadline = clock_.now() + time_out_;
  auto answered = base::when::settled(receiver);
  auto due = base::when::reached(clock_, deadline);
  auto picked = co_await base::select(std::move(answered), std::move(due));
  if (picked && picked->index() == 0) {
    auto& outcome = std::get<0>(*picked);
    if (outcome) co_return std::move(*outcome);
  }
  // Out of time, cancelled by the caller or the worker gone: the call ends here.
  g_cancellable_cancel(cancellable.get());
  co_return unexpected(kNoAnswer);
}

// Each call's work is a local of the coroutine: g++ 12 mishandles class temporaries made
// inside a co_await expression.
asio::awaitable<Result<base::SecureString, Status>> UserKeychain::find(ItemKey key) {
  auto work = [key = std::move(key)](Worker& worker, GCancellable* cancellable) {
    return worker.find(key, cancellable);
  };
  auto found = co_await call<base::SecureString>(work);
  co_return found;
}

asio::awaitable<Result<void, Status>> UserKeychain::put(ItemKey key, base::SecureString data,
                                                        std::string label) {
  if (label.empty()) label = "Quorvel: " + key.service + " (" + key.account + ")";
  auto work = [key = std::move(key), data = std::move(data), label = std::move(label)](
                  Worker& worker, GCancellable* cancellable) {
    return worker.put(key, label, data, cancellable);
  };
  auto stored = co_await call<void>(work);
  co_return stored;
}

asio::awaitable<Result<void, Status>> UserKeychain::remove(ItemKey key) {
  auto work = [key = std::move(key)](Worker& worker, GCancellable* cancellable) {
    return worker.remove(key, cancellable);
  };
  auto removed = co_await call<void>(work);
  co_return removed;
}

}  // namespace qv::keychain
