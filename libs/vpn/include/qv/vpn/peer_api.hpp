#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/api/connect_request.hpp"
#include "qv/api/connect_response.hpp"
#include "qv/api/error.hpp"
#include "qv/api/protocol.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

namespace qv::vpn {

template <class T>
using ApiResult = qv::Result<T, api::ApiError>;

// The service calls that peer offers and the connector's releases need; the requests and
// answers are those of api::MiddlewareClient.
//
// Every operation is lazy: calling it only records its arguments (each is taken by value);
// the request is made when the returned awaitable is awaited, and dropping the awaitable
// before then makes no request. When asio cancels an awaited operation, its request ends
// and the operation gives an error. Implementations are shared between tasks and allow
// concurrent calls.
class PeerApi {
 public:
  virtual ~PeerApi() = default;

  // The version-1 offer of a WireGuard peer with a key made by the service.
  virtual asio::awaitable<ApiResult<api::ConnectResponse>> connect(api::ConnectRequest request,
                                                                   base::SecureString token) = 0;

  // The version-2 offer of a WireGuard peer for the client's public key (standard Base64).
  virtual asio::awaitable<ApiResult<api::ConnectResponseV2>> connect_v2(
      api::ConnectRequest request, base::SecureString token, std::string client_public_key) = 0;

  // A version-2 lease for OpenVPN (with a PEM certificate request) or IKEv2 (without),
  // replacing the leases named.
  virtual asio::awaitable<ApiResult<api::ConnectResponseV2>> connect_protocol_v2(
      api::ConnectRequest request, base::SecureString token, api::Protocol protocol,
      std::optional<std::string> certificate_request, std::vector<std::string> replaces) = 0;

  virtual asio::awaitable<ApiResult<void>> disconnect(base::SecureString token,
                                                      std::string public_key,
                                                      std::string location) = 0;
  virtual asio::awaitable<ApiResult<void>> disconnect_v2(base::SecureString token,
                                                         std::string public_key,
                                                         std::string location) = 0;
  virtual asio::awaitable<ApiResult<void>> disconnect_lease_v2(base::SecureString token,
                                                               std::string lease_id,
                                                               std::string location) = 0;
};

}  // namespace qv::vpn
