#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/stealth_proto/ticket.hpp"
#include "qv/stealth_proto/upgrade.hpp"

// The server's half of the upgrade: which request heads it accepts, incrementally while they
// arrive and whole, and its 101 answer. Pure functions; the time is passed in as whole seconds
// since 1970.
namespace qv::stealth_proto::upgrade {

// What the server expects of a request: its path, the keys whose tickets it admits, and its
// own node name.
struct RequestPolicy {
  std::string path;
  std::vector<ticket::Key> keys;
  std::string node;
};

// An accepted request: its ticket's fields and the Sec-WebSocket-Accept value to answer with.
struct AcceptedRequest : ticket::Ticket {
  std::string accept;
  friend bool operator==(const AcceptedRequest&, const AcceptedRequest&) = default;
};

// The header check of one request, fed one header at a time.
struct RequestHeaders {
  // One flag per required header, in this order.
  static constexpr std::array<std::string_view, 6> kRequired{
      "host", "upgrade", "sec-websocket-version", "sec-websocket-key", "cookie", "connection"};

  std::array<bool, 6> seen{};
  bool content_length_seen = false;
  bool connection_upgrade = false;  // some Connection header listed "upgrade"

  // Takes one header; false once the request can no longer be accepted: Transfer-Encoding, a
  // Content-Length other than one "0", a required header given twice (Connection excepted) or
  // with a value out of form. Headers it does not know are ignored.
  bool add(std::string_view name, std::string_view value);
};

// The ticket of a Cookie header's value: the text after "sid=" of its first piece (split at
// ";", white space trimmed) that begins with "sid=".
std::optional<std::string_view> cookie_ticket(std::string_view value);

// Checks a whole request head (up to and including its empty line): "GET {path} HTTP/1.1",
// every header acceptable, all required headers present with Connection listing "upgrade",
// and a ticket that `ticket::verify` accepts for the policy's keys and node at `now`.
std::optional<AcceptedRequest> check_request(std::string_view head, const RequestPolicy& policy,
                                             std::uint64_t now);

// Whether `data`, the bytes received so far, may still be the beginning of an acceptable
// request for `path` (true for an incomplete one; false for a complete head followed by more).
// Reads what has arrived only, so a server can stop reading at the first wrong byte.
bool may_be_request(std::string_view data, std::string_view path);

// The 101 answer with the accept value, dated `now`.
std::string server_response(std::string_view accept, std::uint64_t now);

// `seconds` since 1970 as an HTTP date in the IMF-fixdate form ("Thu, 01 Jan 1970 00:00:00 GMT").
std::string http_date(std::uint64_t seconds);

}  // namespace qv::stealth_proto::upgrade
