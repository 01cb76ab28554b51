/*
 * Runs HTTP transfers on a thread pool, so that the coroutine awaiting a response does not block
 * its own executor. Both public sends go through one routine, which takes a client built for the
 * request's timeout, from a cache guarded by a mutex, and hands the transfer to the pool. A client
 * that cannot be built, a cancelled wait and a failed transfer each come back as a TransportError.
 * The HTTP status is passed on unjudged.
 */
#include "qv/browser_core/http_transport.hpp"

#include "qv/base/blocking.hpp"
#include "qv/base/log.hpp"

namespace qv::browser_core {

CurlTransport::CurlTransport(asio::thread_pool& pool) : pool_(pool) {}

Result<api::http::Client, TransportError> CurlTransport::client_for(
    std::chrono::milliseconds timeout) {
  // Held through the build as well, so two callers with the same new timeout cannot build two
  // clients. A failed build is not cached, and the next call tries again.
  std::lock_guard lock(mutex_);
  if (auto found = clients_.find(timeout); found != clients_.end()) return found->second;
  auto built = api::http::client().timeout(timeout).pooled().build();
  if (!built) return unexpected(TransportError{built.error().text()});
  clients_.emplace(timeout, *built);
  return *built;
}

asio::awaitable<Result<HttpResponse, TransportError>> CurlTransport::send(HttpRequest request) {
  auto performed = perform(std::move(request), false);
  co_return co_await std::move(performed);
}

asio::awaitable<Result<HttpResponse, TransportError>> CurlTransport::sendUnpooled(
    HttpRequest request) {
  auto performed = perform(std::move(request), true);
  co_return co_await std::move(performed);
}

asio::awaitable<Result<HttpResponse, TransportError>> CurlTransport::perform(HttpRequest request,
                                                                             bool unpooled) {
  auto client = client_for(request.timeout);
  if (!client) co_return unexpected(std::move(client.error()));
  api::http::Request call;
  call.method = request.method;
  call.url = std::move(request.url);
  call.headers = std::move(request.headers);
  call.bearer_token = std::move(request.bearer);
  call.body = std::move(request.body);
  call.keep_status_of_oversized_body = true;
  // The closure owns its client and request, so the pool thread needs nothing from this
  // coroutine's frame.
  auto work = [client = *client, call = std::move(call), unpooled] {
    return unpooled ? client.send_unpooled(call) : client.send(call);
  };
  auto waiting = base::run_blocking(pool_, std::move(work));
  auto done = co_await std::move(waiting);
  // The outer result tells whether the work ran, the inner one whether the transfer succeeded.
  if (!done) co_return unexpected(TransportError{"the transfer was cancelled"});
  if (!*done) {
    base::log::warn("com.hollin.quorvel.safari.proxy", "request failed: {}", done->error().text());
    co_return unexpected(TransportError{done->error().text()});
  }
  HttpResponse response{(*done)->status, std::nullopt};
  if ((*done)->body) response.body = std::move(*(*done)->body);
  co_return response;
}

}  // namespace qv::browser_core
