// The server's half of the upgrade: the request check, whole and while the request arrives,
// and the 101 answer.
#include "qv/stealth_proto/upgrade_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "ascii.hpp"
#include "qv/base/encoding.hpp"
#include "qv/base/text.hpp"
#include "qv/base/utf8.hpp"

namespace qv::stealth_proto::upgrade {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kGet = "GET ";
// The leading space belongs to the constant: together with kGet it leaves exactly the path between
// them.
constexpr std::string_view kVersion = " HTTP/1.1";
constexpr std::string_view kTicketPrefix = "sid=";
constexpr std::size_t kKeyBytes = 16;

// The values are positions in RequestHeaders::kRequired and also index `seen`. Reordering either
// list without the other would check values under the wrong header's rule.
enum Required : std::size_t {
  kHost,
  kUpgrade,
  kWebSocketVersion,
  kWebSocketKey,
  kCookie,
  kConnection
};

std::optional<std::size_t> required_index(std::string_view name) {
  const auto& names = RequestHeaders::kRequired;
  const auto found = std::ranges::find_if(
      names, [name](std::string_view required) { return ascii_iequals(name, required); });
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

// Tests the decoded size, so text that is valid base64 but holds 15 or 17 bytes is refused.
bool key_text(std::string_view value) {
  const auto decoded = base::base64_decode(value);
  return decoded && decoded->size() == kKeyBytes;
}

// Checks the value of one required header. Connection has no case because RequestHeaders::add
// deals with it before coming here; the default refuses it.
bool required_value(std::size_t index, std::string_view value) {
  switch (index) {
    case kHost:
      return authority(value);
    case kUpgrade:
      return ascii_iequals(value, "websocket");
    case kWebSocketVersion:
      return value == "13";
    case kWebSocketKey:
      return key_text(value);
    case kCookie:
      return cookie_ticket(value).has_value();
    default:
      return false;
  }
}

// A Connection header counts as seen whatever it lists, so `seen` alone would let "keep-alive"
// through; the separate flag demands the upgrade.
bool complete(const RequestHeaders& headers) {
  return headers.connection_upgrade && std::ranges::all_of(headers.seen, std::identity{});
}

// The request line for `path`, with its line end.
std::string request_line(std::string_view path) {
  return fmt::format("{}{}{}{}", kGet, path, kVersion, kLineEnd);
}

// Whether the start line asks for `path`.
bool asks_for(std::string_view start_line, std::string_view path) {
  // "GET HTTP/1.1" both starts and ends correctly by sharing one space, yet has 12 characters
  // where 13 are needed. Without the size test the path length below would wrap below zero.
  if (start_line.size() < kGet.size() + kVersion.size() || !start_line.starts_with(kGet) ||
      !start_line.ends_with(kVersion)) {
    return false;
  }
  return same(start_line.substr(kGet.size(), start_line.size() - kGet.size() - kVersion.size()),
              path);
}

// Goes from cheap to costly: path, headers, completeness, and the ticket's signature last. The
// accept value is computed only for a request that passed them all.
std::optional<AcceptedRequest> accepted(const Head& head, const RequestPolicy& policy,
                                        std::uint64_t now) {
  if (!asks_for(head.start_line, policy.path)) return std::nullopt;
  RequestHeaders headers;
  for (const auto& h : head.headers) {
    if (!headers.add(h.name, h.value)) return std::nullopt;
  }
  if (!complete(headers)) return std::nullopt;
  const auto key = head.one("sec-websocket-key");
  const auto cookie = head.one("cookie");
  if (!key || !cookie) return std::nullopt;
  const auto text = cookie_ticket(*cookie);
  if (!text) return std::nullopt;
  auto ticket = ticket::verify(*text, policy.keys, policy.node, now);
  if (!ticket) return std::nullopt;
  return AcceptedRequest{std::move(*ticket), accept_value(*key)};
}

// Whether the header lines of `lines` (what follows the request line) may still belong to an
// acceptable request.
bool may_be_headers(std::string_view lines) {
  // Starts afresh on each call, so the caller passes everything received after the request line
  // again, not just the new bytes.
  RequestHeaders headers;
  while (!lines.empty()) {
    const auto end = lines.find(kLineEnd);
    if (end == std::string_view::npos) return true;  // a line still arriving
    const auto line = lines.substr(0, end);
    lines.remove_prefix(end + kLineEnd.size());
    // An empty line ends the head: by then the required headers must have come, and no byte may
    // follow.
    if (line.empty()) return lines.empty() && complete(headers);
    // UTF-8 is tested only on finished lines, because the end of the data may cut a character in
    // half.
    const auto parsed = base::is_utf8(line) ? header(line) : std::nullopt;
    if (!parsed || !headers.add(parsed->name, parsed->value)) return false;
  }
  return true;
}

}  // namespace

// Takes in one header and tells whether the request can still be acceptable. Unknown names pass
// and may repeat. After a false the object is spent, as the flags may already be set; both callers
// stop there.
bool RequestHeaders::add(std::string_view name, std::string_view value) {
  // Together with the rule that Content-Length is "0", this ensures that a request announces no
  // body.
  if (ascii_iequals(name, "transfer-encoding")) return false;
  if (ascii_iequals(name, "content-length")) {
    // exchange records this header and returns whether there was one before, so a second
    // Content-Length fails even when both say 0.
    const bool again = std::exchange(content_length_seen, true);
    return !again && value == "0";
  }
  const auto index = required_index(name);
  if (!index) return true;
  // Connection may be split over several headers; it is enough that one of them lists the upgrade,
  // so a repeat is no failure here.
  if (*index == kConnection) {
    seen[kConnection] = true;
    if (lists_upgrade(value)) connection_upgrade = true;
    return true;
  }
  // Refuses a second occurrence, so the value checked here is the same one that Head::one later
  // returns in accepted.
  if (std::exchange(seen[*index], true)) return false;
  return required_value(*index, value);
}

// The first piece with the prefix wins and ends the walk: "a=1; sid=x; sid=y" gives "x". The
// prefix is matched with its case. A bare "sid=" gives an empty ticket, not a missing one, and
// verify then refuses it by size.
std::optional<std::string_view> cookie_ticket(std::string_view value) {
  std::optional<std::string_view> found;
  base::for_each_piece(value, ';', [&found](std::string_view piece) {
    piece = base::trim_white_space(piece);
    if (!piece.starts_with(kTicketPrefix)) return true;
    found = piece.substr(kTicketPrefix.size());
    return false;
  });
  return found;
}

// The final word on a complete request. It repeats in full what may_be_request judged on partial
// data, and adds the checks on the ticket.
std::optional<AcceptedRequest> check_request(std::string_view head, const RequestPolicy& policy,
                                             std::uint64_t now) {
  if (head.size() > kMaxHead) return std::nullopt;
  const auto parsed = Head::parse(head);
  if (!parsed) return std::nullopt;
  return accepted(*parsed, policy, now);
}

// True means only that the bytes so far do not rule the request out; empty data gives true. The
// caller can ask again as more arrives, and a false cannot be undone by further bytes.
bool may_be_request(std::string_view data, std::string_view path) {
  if (data.size() > kMaxHead) return false;
  const std::string line = request_line(path);
  // Only the part both have is compared. For the path "/ws" the line has 18 bytes, so after "GET
  // /w" just the first 6 are checked.
  const std::size_t common = std::min(data.size(), line.size());
  if (!same(data.substr(0, common), std::string_view(line).substr(0, common))) return false;
  if (data.size() <= line.size()) return true;
  return may_be_headers(data.substr(line.size()));
}

// `accept` is the accept value of an AcceptedRequest and `now` is in seconds since 1970, as
// http_date takes it. No extension or subprotocol is named, which acceptable_answer requires.
std::string server_response(std::string_view accept, std::uint64_t now) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Server: nginx\r\n"
      "Date: {}\r\n"
      "Connection: upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Accept: {}\r\n"
      "\r\n",
      http_date(now), accept);
}

}  // namespace qv::stealth_proto::upgrade
