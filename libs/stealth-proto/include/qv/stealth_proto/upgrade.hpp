#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/stealth_proto/error.hpp"

// The WebSocket upgrade that opens a Tessline connection (RFC 6455, section 4): the client's
// browser-like request carrying the ticket in the cookie "sid", the strict check of the
// server's answer, and the HTTP text helpers the server's request check shares. Byte strings
// are passed as string_views; lines end with CR LF and a head ends with an empty line.
namespace qv::stealth_proto::upgrade {

// The longest head (start line, header lines and the final empty line) either side accepts.
inline constexpr std::size_t kMaxHead = 4096;
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";
inline constexpr std::string_view kCookieName = "sid";

// The Sec-WebSocket-Key of 16 random bytes: standard base64 with padding, 24 characters.
std::string new_key(std::span<const std::uint8_t, 16> random);

// The Sec-WebSocket-Accept value of a key: base64 of SHA-1(key + the RFC 6455 GUID).
std::string accept_value(std::string_view key);

// Whether host, path and ticket can be written into the request as they are. The request
// inserts them unescaped, so a byte outside 0x21-0x7E (CR, LF, space, controls) in any of
// them, or ";" in the ticket, would split the request or add cookies: `Malformed` naming the
// field ("host", "request path" or "ticket"), never quoting it.
Result<void> check_request_fields(std::string_view host, std::string_view path,
                                  std::string_view ticket);

// The upgrade request for host, path, ticket and key, header lines in a fixed order, ending
// with the empty line; or the failure of check_request_fields, before anything is written.
Result<std::string> client_request(std::string_view host, std::string_view path,
                                   std::string_view ticket, std::string_view key);

// Checks the server's answer head (up to and including its empty line) against the key that
// was sent: a 101 with Upgrade "websocket", a first Connection header listing "upgrade", no
// extension or subprotocol, and the key's accept value (compared in constant time).
// `Malformed` "upgrade answer" otherwise.
Result<void> check_response(std::string_view answer, std::string_view key);

// One header line split at its first colon. The name is a non-empty run of RFC 7230 token
// characters; the value is trimmed of spaces and tabs and holds no control byte but tab.
struct Header {
  std::string_view name;
  std::string_view value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The header of one line (without its CR LF), or nothing.
std::optional<Header> header(std::string_view line);

// A parsed head: views into the bytes it was parsed from, which must outlive it.
struct Head {
  std::string_view start_line;
  std::vector<Header> headers;  // in their order; names keep their case

  // The head of `bytes`: UTF-8 that ends with its only CR LF CR LF, every line after the
  // start line a header. Nothing otherwise.
  static std::optional<Head> parse(std::string_view bytes);

  // The value of the only header named `name` (ASCII case ignored); nothing when there is
  // none or more than one.
  std::optional<std::string_view> one(std::string_view name) const;
};

// Whether two byte strings are equal, in time that depends only on their lengths.
bool same(std::string_view a, std::string_view b);

// Whether a header value lists the token "upgrade" (comma-separated, ASCII case ignored).
bool lists_upgrade(std::string_view value);

// Whether a Host value is well formed: a DNS name or dotted IPv4 address, or an IPv6 address
// in brackets, each optionally followed by ":" and digits.
bool authority(std::string_view host);

}  // namespace qv::stealth_proto::upgrade
