#include "qv/vpn/middleware_peer_api.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "qv/base/blocking.hpp"
#include "qv/base/stop_on_exit.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;

// How long a connect call whose wait was abandoned may still run, so that a peer the service
// issues meanwhile is learnt and released; a service answers far sooner.
constexpr auto kLateAnswerGrace = 10s;
constexpr auto kLateAnswerCheck = 50ms;

// Runs `call(stop_token)` on `pool`. `call` owns everything it uses, since a call whose wait
// was cancelled runs on until its stop is noticed.
template <class R, class Call>
asio::awaitable<R> call_blocking(asio::thread_pool& pool, Call call) {
  // A coroutine that asio has already cancelled starts no request.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return unexpected(api::ApiError::request_failed("cancelled"));
  }
  std::stop_source stop;
  const base::StopOnExit stop_on_exit(stop);
  auto work = [call = std::move(call), token = stop.get_token()]() mutable { return call(token); };
  auto outcome = co_await base::run_blocking(pool, std::move(work));
  if (outcome) co_return std::move(*outcome);
  if (outcome.error() == base::BlockingError::cancelled) {
    co_return unexpected(api::ApiError::request_failed("cancelled"));
  }
  co_return unexpected(api::ApiError::request_failed("the request failed unexpectedly"));
}

// What a connect call and the coroutine awaiting it share: whoever comes second, the call
// with its answer or the wait giving up, releases the peer the answer issued.
struct LateAnswer {
  std::mutex mutex;
  bool abandoned = false;
  bool finished = false;
  std::function<void()> release;  // set by an answer that issued a peer
};

// Stops an abandoned call once it outlasts the grace; also when the run time ends first.
asio::awaitable<void> stop_when_late(std::stop_source stop, std::shared_ptr<LateAnswer> late) {
  const base::StopOnExit stop_on_exit(stop);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kLateAnswerGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(late->mutex);
      if (late->finished) co_return;
    }
    timer.expires_after(kLateAnswerCheck);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Requests the stop when the awaiting coroutine ends, unless the stop was handed on.
struct StopUnlessHandedOn {
  std::stop_source source;
  bool handed_on = false;
  ~StopUnlessHandedOn() {
    if (!handed_on) source.request_stop();
  }
};

// A connect call: like call_blocking, except that a cancelled wait leaves the request running
// (for at most kLateAnswerGrace), and the peer its answer issued is handed back on the pool by
// the blocking call that `release_of(answer)` makes, so that no peer stays issued for an
// attempt that was given up.
template <class R, class Call, class ReleaseOf>
asio::awaitable<R> call_issuing(asio::thread_pool& pool, Call call, ReleaseOf release_of) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return unexpected(api::ApiError::request_failed("cancelled"));
  }
  auto late = std::make_shared<LateAnswer>();
  StopUnlessHandedOn stop;
  auto work = [call = std::move(call), release_of = std::move(release_of), late,
               token = stop.source.get_token()]() mutable {
    R answer = call(token);
    std::function<void()> now;
    {
      std::lock_guard lock(late->mutex);
      late->finished = true;
      if (answer) {
        late->release = release_of(*answer);
        if (late->abandoned) now = std::exchange(late->release, nullptr);
      }
    }
    if (now) now();
    return answer;
  };
  auto outcome = co_await base::run_blocking(pool, std::move(work));
  if (outcome) co_return std::move(*outcome);
  if (outcome.error() != base::BlockingError::cancelled) {
    co_return unexpected(api::ApiError::request_failed("the request failed unexpectedly"));
  }
  std::function<void()> pending;
  bool finished = false;
  {
    std::lock_guard lock(late->mutex);
    late->abandoned = true;
    pending = std::exchange(late->release, nullptr);
    finished = late->finished;
  }
  if (pending) asio::post(pool, std::move(pending));
  if (!finished) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, stop_when_late(stop.source, late), asio::detached);
  }
  stop.handed_on = true;
  co_return unexpected(api::ApiError::request_failed("cancelled"));
}

// The release of a version-2 answer: by lease when it has one (OpenVPN, IKEv2), else by key.
std::function<void()> release_v2(std::shared_ptr<const api::MiddlewareClient> client,
                                 base::SecureString token, std::string location,
                                 const api::ConnectResponseV2& answer, bool by_lease) {
  if (by_lease && answer.lease_id) {
    return [client, token, location, lease = *answer.lease_id] {
      (void)client->disconnect_lease_v2(token.view(), lease, location);
    };
  }
  return [client, token, location, key = answer.public_key] {
    (void)client->disconnect_v2(token.view(), key, location);
  };
}

}  // namespace

asio::awaitable<ApiResult<api::ConnectResponse>> MiddlewarePeerApi::connect(
    api::ConnectRequest request, base::SecureString token) {
  auto release_of = [client = client_, token, location = request.location](
                        const api::ConnectResponse& answer) -> std::function<void()> {
    return [client, token, location, key = answer.public_key] {
      (void)client->disconnect(token.view(), key, location);
    };
  };
  auto work = [client = client_, request = std::move(request), token = std::move(token)](
                  std::stop_token stop) { return client->connect(request, token.view(), stop); };
  auto result = co_await call_issuing<ApiResult<api::ConnectResponse>>(pool_, std::move(work),
                                                                       std::move(release_of));
  co_return result;
}

asio::awaitable<ApiResult<api::ConnectResponseV2>> MiddlewarePeerApi::connect_v2(
    api::ConnectRequest request, base::SecureString token, std::string client_public_key) {
  // A lease in a WireGuard answer is not used: WireGuard peers are released by key.
  auto release_of = [client = client_, token,
                     location = request.location](const api::ConnectResponseV2& answer) {
    return release_v2(client, token, location, answer, false);
  };
  auto work = [client = client_, request = std::move(request), token = std::move(token),
               key = std::move(client_public_key)](std::stop_token stop) {
    return client->connect_v2(request, token.view(), key, stop);
  };
  auto result = co_await call_issuing<ApiResult<api::ConnectResponseV2>>(pool_, std::move(work),
                                                                         std::move(release_of));
  co_return result;
}

asio::awaitable<ApiResult<api::ConnectResponseV2>> MiddlewarePeerApi::connect_protocol_v2(
    api::ConnectRequest request, base::SecureString token, api::Protocol protocol,
    std::optional<std::string> certificate_request, std::vector<std::string> replaces) {
  auto release_of = [client = client_, token,
                     location = request.location](const api::ConnectResponseV2& answer) {
    return release_v2(client, token, location, answer, true);
  };
  auto work = [client = client_, request = std::move(request), token = std::move(token), protocol,
               csr = std::move(certificate_request),
               replaces = std::move(replaces)](std::stop_token stop) {
    std::optional<std::string_view> csr_text;
    if (csr) csr_text = *csr;
    return client->connect_protocol_v2(request, token.view(), protocol, csr_text, replaces, stop);
  };
  auto result = co_await call_issuing<ApiResult<api::ConnectResponseV2>>(pool_, std::move(work),
                                                                         std::move(release_of));
  co_return result;
}

asio::awaitable<ApiResult<void>> MiddlewarePeerApi::disconnect(base::SecureString token,
                                                               std::string public_key,
                                                               std::string location) {
  auto work = [client = client_, token = std::move(token), key = std::move(public_key),
               location = std::move(location)](std::stop_token stop) {
    return client->disconnect(token.view(), key, location, stop);
  };
  auto result = co_await call_blocking<ApiResult<void>>(pool_, std::move(work));
  co_return result;
}

asio::awaitable<ApiResult<void>> MiddlewarePeerApi::disconnect_v2(base::SecureString token,
                                                                  std::string public_key,
                                                                  std::string location) {
  auto work = [client = client_, token = std::move(token), key = std::move(public_key),
               location = std::move(location)](std::stop_token stop) {
    return client->disconnect_v2(token.view(), key, location, stop);
  };
  auto result = co_await call_blocking<ApiResult<void>>(pool_, std::move(work));
  co_return result;
}

asio::awaitable<ApiResult<void>> MiddlewarePeerApi::disconnect_lease_v2(base::SecureString token,
                                                                        std::string lease_id,
                                                                        std::string location) {
  auto work = [client = client_, token = std::move(token), lease = std::move(lease_id),
               location = std::move(location)](std::stop_token stop) {
    return client->disconnect_lease_v2(token.view(), lease, location, stop);
  };
  auto result = co_await call_blocking<ApiResult<void>>(pool_, std::move(work));
  co_return result;
}

}  // namespace qv::vpn
