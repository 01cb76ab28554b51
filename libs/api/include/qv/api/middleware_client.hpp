#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "qv/api/connect_request.hpp"
#include "qv/api/connect_response.hpp"
#include "qv/api/error.hpp"
#include "qv/api/http.hpp"
#include "qv/api/protocol.hpp"
#include "qv/api/resolve_hook.hpp"
#include "qv/base/result.hpp"

namespace qv::api {

// The client of the service's VPN API: peer offers (the connect calls) and their release.
//
// Immutable after construction and shared between threads; every call builds its own
// HTTP client, so calls share no connection, only the resolve hook. Every call is one
// HTTPS POST to `base_url` followed by the path, with the sign-in token as a bearer token.
// Calls block; they are meant for a blocking pool. A call whose `stop` is requested ends
// its transfer at once and fails with `RequestFailed` "cancelled". Nothing is retried here.
class MiddlewareClient {
 public:
  // The HTTP clients' time-outs and socket mark. The defaults are the product's.
  struct HttpSettings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
    // The routing mark of every socket (see http::Settings::socket_mark).
    std::optional<std::uint32_t> socket_mark;
  };

  // `base_url` is scheme and host without a trailing slash. Proves that an HTTP client can
  // be built (`RequestFailed` if not).
  static Result<MiddlewareClient, ApiError> create(std::string base_url, std::string user_agent);
  static Result<MiddlewareClient, ApiError> create(std::string base_url, std::string user_agent,
                                                   HttpSettings settings);

  // The client with every host name resolved by `hook` (replacing any earlier hook).
  MiddlewareClient with_resolver(std::shared_ptr<ResolveHook> hook) &&;

  // A new HTTP client with this client's user agent, time-outs and hook.
  Result<http::Client, ApiError> http() const;

  // POST "/vpn/connect" with the request: a version-1 peer offer. An answer that does
  // not read is `RequestFailed` "error decoding response body: ...".
  Result<ConnectResponse, ApiError> connect(const ConnectRequest& request, std::string_view token,
                                            std::stop_token stop = {}) const;

  // POST "/v2/vpn/connect" with the request and the client's WireGuard public key (Base64).
  // An answer that does not read is `UnexpectedAnswer` "invalid API v2 connect response".
  Result<ConnectResponseV2, ApiError> connect_v2(const ConnectRequest& request,
                                                 std::string_view token,
                                                 std::string_view client_public_key,
                                                 std::stop_token stop = {}) const;

  // POST "/v2/vpn/connect" for an OpenVPN lease (with a PEM certificate request) or an
  // IKEv2 lease (without), naming at most the first 8 of the leases it replaces. Other
  // combinations fail with `UnexpectedAnswer` "invalid protocol enrollment request" before
  // any request. The answer must be of that protocol and carry a lease identifier.
  Result<ConnectResponseV2, ApiError> connect_protocol_v2(const ConnectRequest& request,
                                                          std::string_view token, Protocol protocol,
                                                          std::optional<std::string_view> csr,
                                                          std::span<const std::string> replaces,
                                                          std::stop_token stop = {}) const;

  // POST "/vpn/disconnect?public_key=..&location=..", no body: releases a version-1 peer.
  Result<void, ApiError> disconnect(std::string_view token, std::string_view public_key,
                                    std::string_view location, std::stop_token stop = {}) const;

  // POST "/v2/vpn/disconnect" with {"location","public_key"}: releases a version-2 peer.
  Result<void, ApiError> disconnect_v2(std::string_view token, std::string_view public_key,
                                       std::string_view location, std::stop_token stop = {}) const;

  // Releases a lease: lease_action_v2 with the action "disconnect".
  Result<void, ApiError> disconnect_lease_v2(std::string_view token, std::string_view lease_id,
                                             std::string_view location,
                                             std::stop_token stop = {}) const;

  // POST "/v2/vpn/{action}" with {"lease_id","location"}.
  Result<void, ApiError> lease_action_v2(std::string_view token, std::string_view action,
                                         std::string_view lease_id, std::string_view location,
                                         std::stop_token stop = {}) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::shared_ptr<ResolveHook>& resolver() const { return resolver_; }

 private:
  MiddlewareClient(std::string base_url, std::string user_agent, HttpSettings settings)
      : base_url_(std::move(base_url)),
        user_agent_(std::move(user_agent)),
        settings_(std::move(settings)) {}

  // Sends one POST to `path` and checks its status; a JSON body sets the JSON type.
  Result<http::Response, ApiError> post(std::string path, std::string_view token,
                                        std::optional<std::string> json_body,
                                        bool read_success_body, std::stop_token stop) const;

  std::string base_url_;
  std::string user_agent_;
  HttpSettings settings_;
  std::shared_ptr<ResolveHook> resolver_;
};

}  // namespace qv::api
