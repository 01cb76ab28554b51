#include "qv/vpn/middleware_peer_api.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <stop_token>
#include <utility>

#include "qv/base/blocking.hpp"
#include "qv/base/stop_on_exit.hpp"

namespace qv::vpn {
namespace {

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

}  // namespace

asio::awaitable<ApiResult<api::ConnectResponse>> MiddlewarePeerApi::connect(
    api::ConnectRequest request, base::SecureString token) {
  auto work = [client = client_, request = std::move(request), token = std::move(token)](
                  std::stop_token stop) { return client->connect(request, token.view(), stop); };
  auto result = co_await call_blocking<ApiResult<api::ConnectResponse>>(pool_, std::move(work));
  co_return result;
}

asio::awaitable<ApiResult<api::ConnectResponseV2>> MiddlewarePeerApi::connect_v2(
    api::ConnectRequest request, base::SecureString token, std::string client_public_key) {
  auto work = [client = client_, request = std::move(request), token = std::move(token),
               key = std::move(client_public_key)](std::stop_token stop) {
    return client->connect_v2(request, token.view(), key, stop);
  };
  auto result = co_await call_blocking<ApiResult<api::ConnectResponseV2>>(pool_, std::move(work));
  co_return result;
}

asio::awaitable<ApiResult<api::ConnectResponseV2>> MiddlewarePeerApi::connect_protocol_v2(
    api::ConnectRequest request, base::SecureString token, api::Protocol protocol,
    std::optional<std::string> certificate_request, std::vector<std::string> replaces) {
  auto work = [client = client_, request = std::move(request), token = std::move(token), protocol,
               csr = std::move(certificate_request),
               replaces = std::move(replaces)](std::stop_token stop) {
    std::optional<std::string_view> csr_text;
    if (csr) csr_text = *csr;
    return client->connect_protocol_v2(request, token.view(), protocol, csr_text, replaces, stop);
  };
  auto result = co_await call_blocking<ApiResult<api::ConnectResponseV2>>(pool_, std::move(work));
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
