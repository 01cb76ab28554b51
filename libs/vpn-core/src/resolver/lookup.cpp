/*
 * Turns a host name into addresses with getaddrinfo, which blocks the calling thread until it
 * answers. A host that is already an address is returned directly and never reaches the system's
 * resolver. The overload without a port asks with port 0 and strips the ports again. Failures come
 * back as a LookupError with readable text.
 */
#include "qv/vpn_core/resolver_lookup.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace qv::vpn_core {
namespace {

std::string failure_text(int rc, int saved_errno) {
  // EAI_SYSTEM only says that the cause is in errno; the other codes have texts of their own.
  if (rc == EAI_SYSTEM) return std::system_category().message(saved_errno);
  return ::gai_strerror(rc);
}

std::optional<asio::ip::tcp::endpoint> to_endpoint(const addrinfo& entry, std::uint16_t port) {
  // The length is checked first because the copy below reads a whole sockaddr_in.
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, entry.ai_addr, sizeof v4);
    // The address arrives in network byte order, while address_v4 takes a number in host order.
    // The IPv6 bytes below need no such swap.
    return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), port);
  }
  if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, entry.ai_addr, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    // The scope id names the interface, without which a link-local address cannot be reached.
    return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, v6.sin6_scope_id), port);
  }
  return std::nullopt;
}

}  // namespace

std::optional<asio::ip::address> address_literal(std::string_view host) {
  // The parser reads a C string, so text after a NUL would go unnoticed and the part before it
  // could pass as an address.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return address;
}

Result<SocketAddresses, LookupError> system_lookup(std::string_view host, std::uint16_t port) {
  if (auto literal = address_literal(host)) return SocketAddresses{{*literal, port}};
  // c_str would end the name at the NUL, and a different, shorter host would be looked up.
  if (host.find('\0') != std::string_view::npos) {
    return unexpected(LookupError{"the host name holds a NUL byte"});
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  hints.ai_flags = AI_NUMERICSERV;
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo* answer = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &answer);
  // Read at once, before a later call can overwrite it.
  const int saved_errno = errno;
  if (rc != 0) {
    return unexpected(LookupError{
        fmt::format("failed to look up address information: {}", failure_text(rc, saved_errno))});
  }
  // Taken over only after success, when there is a list to free; it is freed on every way out from
  // here.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(answer, ::freeaddrinfo);

  SocketAddresses addresses;
  for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    // Entries of other families are skipped, so a successful result can still be empty and callers
    // have to check for that.
    if (auto endpoint = to_endpoint(*entry, port)) addresses.push_back(*endpoint);
  }
  return addresses;
}

LookupResult system_lookup(std::string_view host) {
  auto answer = system_lookup(host, 0);
  if (!answer) return unexpected(std::move(answer.error()));
  Addresses addresses;
  addresses.reserve(answer->size());
  for (const auto& endpoint : *answer) addresses.push_back(endpoint.address());
  return addresses;
}

}  // namespace qv::vpn_core
