/*
 * Takes a connection from nothing to a finished WebSocket upgrade, in steps that each need the one
 * before. Settings, request fields and server name are checked while no socket is open, so bad
 * input fails without traffic. Then come TCP, the TLS handshake, the request and its answer, which
 * is checked against the key that went out with the request. The stream stays owned by the
 * coroutine until the end, so an early return closes the socket. Socket and TLS failures become
 * Connect, while an answer that is too long or does not check out becomes Refused.
 */
#include "connect.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "qv/stealth_proto/upgrade.hpp"

namespace qv::stealth::client {
namespace {

namespace upgrade = stealth_proto::upgrade;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kAnswerReserve = 512;

// A DNS name the TLS library can present and check: 1-253 characters, labels of 1-63
// letters, digits, "-" and "_", one trailing dot allowed.
bool is_dns_name(std::string_view host) {
  // Only one dot is dropped: "a.." becomes "a.", whose last label is empty, and the final test
  // rejects it.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count goes up only for an allowed character; the 63rd of a label passes and the 64th
    // fails.
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

// Sets the name the handshake presents (SNI, for DNS names only) and checks in the server's
// certificate; false for a host that is neither a DNS name nor an IP address.
bool set_server_name(SSL* ssl, const std::string& host) {
  std::error_code not_address;
  (void)asio::ip::make_address(host, not_address);
  // The address test has to come first, since a dotted IPv4 address would also pass is_dns_name.
  // An address is compared with the certificate's IP entries, not with its DNS names.
  if (!not_address) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (!is_dns_name(host)) return false;
  // Both calls are needed: the first only tells the server which name is wanted, the second makes
  // verification compare the certificate with it.
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

using Failure = Error;
Failure connect_failure(const std::string& server, std::string reason) {
  return Error::Connect{server, std::move(reason)};
}

// The stream's TCP socket, opened for the server's family, protected and connected.
asio::awaitable<Result<void, Error>> open_tcp(session::TlsStream& stream, const Config& config,
                                              const std::string& server, const Protector& protect) {
  auto& socket = stream.next_layer();
  std::error_code error;
  // Opened by hand so that a descriptor exists for protect; async_connect already sends the first
  // packet, so what protect sets must be in place before it.
  socket.open(config.server.protocol(), error);
  if (error) co_return unexpected(connect_failure(server, error.message()));
  if (auto protected_ = protect(socket.native_handle()); !protected_) {
    co_return unexpected(connect_failure(server, std::move(protected_.error())));
  }
  co_await socket.async_connect(config.server, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(connect_failure(server, error.message()));
  // Sends small writes at once instead of holding them back until earlier data is acknowledged,
  // which would delay relayed datagrams.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) co_return unexpected(connect_failure(server, error.message()));
  co_return Result<void, Error>{};
}

// The answer head, read one byte at a time up to its empty line; `Refused` once 4096 bytes
// came without it.
asio::awaitable<Result<std::string, Error>> read_answer(session::TlsStream& stream,
                                                        const std::string& server) {
  std::string answer;
  answer.reserve(kAnswerReserve);
  while (!answer.ends_with(kHeadEnd)) {
    // Tested after the loop condition, so a head whose 4096th byte completes the empty line still
    // passes.
    if (answer.size() >= upgrade::kMaxHead) co_return unexpected(Error::Refused{server});
    char byte = 0;
    std::error_code error;
    // Bytes of a record that is already decrypted come from the TLS layer's memory, so a read of
    // one byte need not cost a system call.
    co_await asio::async_read(stream, asio::buffer(&byte, 1),
                              asio::redirect_error(asio::use_awaitable, error));
    // A stream that ends in the middle of the answer lands here too and is a Connect failure, not
    // Refused.
    if (error) co_return unexpected(connect_failure(server, error.message()));
    answer.push_back(byte);
  }
  co_return answer;
}

}  // namespace

std::string server_text(const asio::ip::tcp::endpoint& server) {
  if (server.address().is_v6()) {
    // The brackets keep the colons of the address apart from the one before the port.
    return fmt::format("[{}]:{}", server.address().to_string(), server.port());
  }
  return fmt::format("{}:{}", server.address().to_string(), server.port());
}

asio::awaitable<Result<session::Connection, Error>> connect(const Config& config,
                                                            const std::string& server,
                                                            const Protector& protect) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto tls = tls_config(config.ca);
  if (!tls) co_return unexpected(std::move(tls.error()));
  // Nothing reaches the server when the request could not be written as it is.
  if (auto fields = upgrade::check_request_fields(config.host, config.path, config.ticket);
      !fields) {
    co_return unexpected(connect_failure(server, fields.error().text()));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<session::TlsStream>(executor, **tls);
  // Must precede the handshake, whose first message already carries the name.
  if (!set_server_name(stream->native_handle(), config.host)) {
    co_return unexpected(connect_failure(server, "invalid DNS name"));
  }
  auto opened = co_await open_tcp(*stream, config, server, protect);
  if (!opened) co_return unexpected(std::move(opened.error()));

  std::error_code error;
  co_await stream->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(connect_failure(server, error.message()));

  std::array<std::uint8_t, 16> random{};
  // Without random bytes the start fails rather than send a predictable key.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    co_return unexpected(Error::Local{"no random source"});
  }
  // Kept until the answer is in: the server derives its accept value from this key, which ties the
  // answer to this request.
  const std::string key = upgrade::new_key(random);
  auto request = upgrade::client_request(config.host, config.path, config.ticket, key);
  if (!request) co_return unexpected(connect_failure(server, request.error().text()));
  co_await asio::async_write(*stream, asio::buffer(*request),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(connect_failure(server, error.message()));

  auto answer = co_await read_answer(*stream, server);
  if (!answer) co_return unexpected(std::move(answer.error()));
  if (!upgrade::check_response(*answer, key)) co_return unexpected(Error::Refused{server});
  co_return session::Connection{std::move(*tls), std::move(stream)};
}

}  // namespace qv::stealth::client
