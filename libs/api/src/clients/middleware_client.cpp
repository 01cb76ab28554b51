/*
 * Sends connect and disconnect requests to the service under base_url_. Each public call builds
 * its body or query and hands it to post, which makes a new HTTP client, sends the request and
 * returns either an answer or an ApiError. The connect calls then decode the answer's body, while
 * the disconnect calls need only the success. A resolver has to be set before the calls that
 * should use it, since http() reads the members anew each time.
 */
#include "qv/api/middleware_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qv/api/form.hpp"

namespace qv::api {
namespace {

// The most entries of `replaces` that one request carries; later ones are left out without an
// error.
constexpr std::size_t kMaxReplacedLeases = 8;

// Tells whether the protocol and the CSR fit together: OpenVpn needs one, Ikev2 must come without
// one. WireGuard is refused here because connect_v2 serves it, with the client's public key. Only
// presence counts, so an empty CSR text passes as given.
bool valid_enrollment(Protocol protocol, const std::optional<std::string_view>& csr) {
  switch (protocol) {
    case Protocol::OpenVpn:
      return csr.has_value();
    case Protocol::Ikev2:
      return !csr.has_value();
    case Protocol::WireGuard:
      return false;
  }
  // Reached only by a value that matches none of the cases; it is refused as well.
  return false;
}

}  // namespace

Result<MiddlewareClient, ApiError> MiddlewareClient::create(std::string base_url,
                                                            std::string user_agent) {
  return create(std::move(base_url), std::move(user_agent), HttpSettings{});
}

Result<MiddlewareClient, ApiError> MiddlewareClient::create(std::string base_url,
                                                            std::string user_agent,
                                                            HttpSettings settings) {
  MiddlewareClient client(std::move(base_url), std::move(user_agent), std::move(settings));
  // Builds a client once and throws it away, so that settings which cannot give a client fail here
  // and not at the first request. Nothing is sent. The resolver is not set yet, so this trial does
  // not cover it.
  auto probe = client.http();
  if (!probe) return unexpected(std::move(probe.error()));
  return client;
}

// Callable only on an rvalue: the client is moved into the result, and the one it was called on
// must not be used afterwards.
MiddlewareClient MiddlewareClient::with_resolver(std::shared_ptr<ResolveHook> hook) && {
  resolver_ = std::move(hook);
  return std::move(*this);
}

// Puts together a new client from the stored settings at each call and changes no member, so calls
// share no HTTP client.
Result<http::Client, ApiError> MiddlewareClient::http() const {
  auto builder = http::client();
  builder.user_agent(user_agent_)
      .connect_timeout(settings_.connect_timeout)
      .timeout(settings_.total_timeout);
  if (resolver_) builder.resolver(resolver_);
  // Presence is tested, not the value, so a mark of 0 is still passed on.
  if (settings_.socket_mark) builder.socket_mark(*settings_.socket_mark);
  return builder.build();
}

// The common path of all requests. The first failure, be it in building the client, in sending or
// in the check of the answer, ends the call and is returned to the caller.
Result<http::Response, ApiError> MiddlewareClient::post(std::string path, std::string_view token,
                                                        std::optional<std::string> json_body,
                                                        bool read_success_body,
                                                        std::stop_token stop) const {
  auto client = http();
  if (!client) return unexpected(std::move(client.error()));
  http::Request request;
  request.method = http::Method::Post;
  // The two texts are joined as they are. The paths begin with '/', so a base_url_ that ends in
  // '/' would give "//".
  request.url = base_url_ + path;
  request.bearer_token.assign(token);
  // Without a JSON body the request gets neither a body nor a Content-Type header.
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  // The connect calls pass true because they decode the body; the disconnect calls pass false and
  // never look at it.
  request.read_success_body = read_success_body;
  auto answer = client->send(request, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  return http::success(std::move(*answer));
}

Result<ConnectResponse, ApiError> MiddlewareClient::connect(const ConnectRequest& request,
                                                            std::string_view token,
                                                            std::stop_token stop) const {
  auto answer = post("/vpn/connect", token, json::to_compact(request), true, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  // The body is a result of its own: the request can succeed and reading its body still fail. That
  // error is passed on unchanged.
  if (!answer->body) return unexpected(std::move(answer->body.error()));
  auto offer = json::from_text<ConnectResponse>(*answer->body);
  if (!offer) {
    // Keeps the decoder's text in the error, unlike the v2 calls, which answer with a fixed text.
    return unexpected(ApiError::request_failed(
        fmt::format("error decoding response body: {}", offer.error().text())));
  }
  return std::move(*offer);
}

Result<ConnectResponseV2, ApiError> MiddlewareClient::connect_v2(const ConnectRequest& request,
                                                                 std::string_view token,
                                                                 std::string_view client_public_key,
                                                                 std::stop_token stop) const {
  // Only the public key is added to the request: protocol and CSR stay unset and no lease is named
  // as replaced.
  const ConnectRequestV2 body{request, client_public_key, std::nullopt, std::nullopt, {}};
  auto answer = post("/v2/vpn/connect", token, json::to_compact(body), true, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  if (!answer->body) return unexpected(std::move(answer->body.error()));
  auto offer = json::from_text<ConnectResponseV2>(*answer->body);
  if (!offer) return unexpected(ApiError::unexpected_answer("invalid API v2 connect response"));
  return std::move(*offer);
}

Result<ConnectResponseV2, ApiError> MiddlewareClient::connect_protocol_v2(
    const ConnectRequest& request, std::string_view token, Protocol protocol,
    std::optional<std::string_view> csr, std::span<const std::string> replaces,
    std::stop_token stop) const {
  // Checked before anything is sent, so a wrong combination costs no request. The caller sees the
  // same kind of error as for a bad answer.
  if (!valid_enrollment(protocol, csr)) {
    return unexpected(ApiError::unexpected_answer("invalid protocol enrollment request"));
  }
  // first(n) requires n to be at most the span's size, which the minimum guarantees: 3 entries are
  // all sent, of 12 only the first 8.
  const ConnectRequestV2 body{request, std::nullopt, protocol, csr,
                              replaces.first(std::min(replaces.size(), kMaxReplacedLeases))};
  auto answer = post("/v2/vpn/connect", token, json::to_compact(body), true, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  // An unreadable body counts as an invalid answer here.
  json::Result<ConnectResponseV2> offer = unexpected(json::Error("unreadable body"));
  if (answer->body) offer = json::from_text<ConnectResponseV2>(*answer->body);
  // A body that could not be read and one that could not be decoded both end here, with the same
  // text.
  if (!offer) return unexpected(ApiError::unexpected_answer("invalid API v2 protocol response"));
  // The answer must be for the protocol asked for and must carry a lease id. A missing lease id
  // gives the same error text as a wrong protocol.
  if (offer->protocol != protocol || !offer->lease_id) {
    return unexpected(ApiError::unexpected_answer("API v2 returned a different protocol"));
  }
  return std::move(*offer);
}

Result<void, ApiError> MiddlewareClient::disconnect(std::string_view token,
                                                    std::string_view public_key,
                                                    std::string_view location,
                                                    std::stop_token stop) const {
  // Encoded because a '+', '&' or '=' inside a value would otherwise be read as part of the
  // query's syntax.
  const std::string query = form::encode_pairs(
      {{"public_key", std::string(public_key)}, {"location", std::string(location)}});
  // Both values travel in the URL, so this POST has no body.
  auto answer = post("/vpn/disconnect?" + query, token, std::nullopt, false, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

Result<void, ApiError> MiddlewareClient::disconnect_v2(std::string_view token,
                                                       std::string_view public_key,
                                                       std::string_view location,
                                                       std::stop_token stop) const {
  json::Json body = json::Json::object();
  body["location"] = std::string(location);
  body["public_key"] = std::string(public_key);
  auto answer = post("/v2/vpn/disconnect", token, json::compact(body), false, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

Result<void, ApiError> MiddlewareClient::disconnect_lease_v2(std::string_view token,
                                                             std::string_view lease_id,
                                                             std::string_view location,
                                                             std::stop_token stop) const {
  return lease_action_v2(token, "disconnect", lease_id, location, std::move(stop));
}

// `action` becomes the last path segment without any encoding, so it must already be fit for a
// URL. "disconnect" gives /v2/vpn/disconnect, the path disconnect_v2 uses too; the bodies differ
// in naming a lease_id or a public_key.
Result<void, ApiError> MiddlewareClient::lease_action_v2(std::string_view token,
                                                         std::string_view action,
                                                         std::string_view lease_id,
                                                         std::string_view location,
                                                         std::stop_token stop) const {
  json::Json body = json::Json::object();
  body["lease_id"] = std::string(lease_id);
  body["location"] = std::string(location);
  auto answer =
      post(fmt::format("/v2/vpn/{}", action), token, json::compact(body), false, std::move(stop));
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

}  // namespace qv::api
