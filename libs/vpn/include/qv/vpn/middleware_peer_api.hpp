#pragma once

#include <asio/thread_pool.hpp>
#include <memory>

#include "qv/api/middleware_client.hpp"
#include "qv/vpn/peer_api.hpp"

namespace qv::vpn {

// PeerApi over the blocking api::MiddlewareClient: each call runs on `pool` while the
// awaiting coroutine waits without blocking its thread. When asio cancels the wait, or the
// awaiting coroutine is destroyed, the call's stop token is requested, so that its transfer
// ends at once; the awaiting side then gets `RequestFailed` "cancelled" without waiting for
// it. A connect call whose wait asio cancels is the exception: it runs on for up to 10 s, and
// the peer or lease its answer issued is released on the pool, since nobody else will. The
// pool outlives this object; the client is shared with the calls still running.
class MiddlewarePeerApi final : public PeerApi {
 public:
  MiddlewarePeerApi(std::shared_ptr<const api::MiddlewareClient> client, asio::thread_pool& pool)
      : client_(std::move(client)), pool_(pool) {}

  asio::awaitable<ApiResult<api::ConnectResponse>> connect(api::ConnectRequest request,
                                                           base::SecureString token) override;
  asio::awaitable<ApiResult<api::ConnectResponseV2>> connect_v2(
      api::ConnectRequest request, base::SecureString token,
      std::string client_public_key) override;
  asio::awaitable<ApiResult<api::ConnectResponseV2>> connect_protocol_v2(
      api::ConnectRequest request, base::SecureString token, api::Protocol protocol,
      std::optional<std::string> certificate_request, std::vector<std::string> replaces) override;
  asio::awaitable<ApiResult<void>> disconnect(base::SecureString token, std::string public_key,
                                              std::string location) override;
  asio::awaitable<ApiResult<void>> disconnect_v2(base::SecureString token, std::string public_key,
                                                 std::string location) override;
  asio::awaitable<ApiResult<void>> disconnect_lease_v2(base::SecureString token,
                                                       std::string lease_id,
                                                       std::string location) override;

 private:
  std::shared_ptr<const api::MiddlewareClient> client_;
  asio::thread_pool& pool_;
};

}  // namespace qv::vpn
