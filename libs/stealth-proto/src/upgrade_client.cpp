// The client's half of the upgrade: the request and the check of the server's answer.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "ascii.hpp"
#include "qv/base/encoding.hpp"
#include "qv/stealth_proto/upgrade.hpp"

namespace qv::stealth_proto::upgrade {
namespace {

// Fixed by the WebSocket standard; both ends append it to the key, so another value would break
// the handshake with every standard peer.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The closing space ends the status code, so "1010" does not pass as 101. The reason phrase after
// it is free.
constexpr std::string_view kSwitching = "HTTP/1.1 101 ";

// A byte a request line or header value can carry as it is: visible ASCII, no space.
bool is_request_char(char c) {
  return c >= 0x21 && c <= 0x7e;
}

// Empty text passes, since there is no character to fail.
bool request_safe(std::string_view text) {
  return std::ranges::all_of(text, is_request_char);
}

// The pointer refers to an element of `head.headers`, so it is valid only while that head lives
// and its vector is unchanged. Null means no header has the name, compared without regard to case.
const Header* first_named(const Head& head, std::string_view name) {
  const auto found = std::ranges::find_if(
      head.headers, [name](const Header& h) { return ascii_iequals(h.name, name); });
  return found == head.headers.end() ? nullptr : &*found;
}

bool has_header(const Head& head, std::string_view name) {
  return first_named(head, name) != nullptr;
}

// The upgrade and accept headers must each occur exactly once, because Head::one gives nothing for
// a repeated name. The accept value is compared last and shows that the answer was made for this
// key.
bool acceptable_answer(const Head& head, std::string_view key) {
  if (!head.start_line.starts_with(kSwitching)) return false;
  const auto upgrade = head.one("upgrade");
  if (!upgrade || !ascii_iequals(*upgrade, "websocket")) return false;
  const Header* connection = first_named(head, "connection");
  if (connection == nullptr || !lists_upgrade(connection->value)) return false;
  // client_request offers no extension and no subprotocol, so an answer that names one has chosen
  // something the client did not ask for.
  if (has_header(head, "sec-websocket-extensions") || has_header(head, "sec-websocket-protocol")) {
    return false;
  }
  const auto accept = head.one("sec-websocket-accept");
  return accept && same(*accept, accept_value(key));
}

}  // namespace

// The 16 bytes are the size key_text demands after decoding on the server. The caller supplies the
// randomness and must keep the key, since check_response needs it again.
std::string new_key(std::span<const std::uint8_t, 16> random) {
  return base::base64_encode(std::span<const std::uint8_t>(random));
}

// Shared by both halves: the server sends the result and the client computes it again to compare.
// The key is hashed in its base64 text form, not decoded.
std::string accept_value(std::string_view key) {
  const std::string input = fmt::format("{}{}", key, kWebSocketGuid);
  // The buffer has room for the largest digest OpenSSL produces; `size` cuts it down to the 20
  // bytes of SHA-1 before encoding.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return base::base64_encode(std::span<const std::uint8_t>(digest.data(), size));
}

// These values are pasted into the request unescaped. A line break would start a new header, a
// space would split the request line, and a ';' would end the cookie early, because cookie_ticket
// cuts there. The error names the first field that fails.
Result<void> check_request_fields(std::string_view host, std::string_view path,
                                  std::string_view ticket) {
  if (!request_safe(host)) return unexpected(malformed("host"));
  if (!request_safe(path)) return unexpected(malformed("request path"));
  if (!request_safe(ticket) || ticket.find(';') != std::string_view::npos) {
    return unexpected(malformed("ticket"));
  }
  return {};
}

// Nothing is formatted unless the fields pass. The host fills both Host and Origin, and the
// closing empty line is what Head::parse needs to see a complete head.
Result<std::string> client_request(std::string_view host, std::string_view path,
                                   std::string_view ticket, std::string_view key) {
  if (auto fields = check_request_fields(host, path, ticket); !fields) {
    return unexpected(fields.error());
  }
  return fmt::format(
      "GET {path} HTTP/1.1\r\n"
      "Host: {host}\r\n"
      "User-Agent: {agent}\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: Upgrade\r\n"
      "Cookie: {cookie}={ticket}\r\n"
      "Origin: https://{host}\r\n"
      "Pragma: no-cache\r\n"
      "Sec-WebSocket-Key: {key}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Upgrade: websocket\r\n"
      "\r\n",
      fmt::arg("path", path), fmt::arg("host", host), fmt::arg("agent", kUserAgent),
      fmt::arg("cookie", kCookieName), fmt::arg("ticket", ticket), fmt::arg("key", key));
}

// The answer must be exactly one head, its blank line included and nothing after it. The size
// limit comes before parsing, and each failure gives the same error.
Result<void> check_response(std::string_view answer, std::string_view key) {
  if (answer.size() <= kMaxHead) {
    if (const auto head = Head::parse(answer); head && acceptable_answer(*head, key)) return {};
  }
  return unexpected(malformed("upgrade answer"));
}

}  // namespace qv::stealth_proto::upgrade
