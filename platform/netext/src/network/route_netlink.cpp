/*
 * Reads and changes the kernel's interfaces, addresses, routes and routing rules over one
 * rtnetlink socket, opened by connect(). Reads dump a table into a libnl cache and copy the wanted
 * objects into plain entries. Lists of route changes are built as messages first and then go
 * through send_batch, which numbers them, writes them together and matches the answers; other
 * changes use libnl's own synchronous calls. Both ways share the socket, so each operation has to
 * consume its answers before the next begins. Failures come back as text that says what was being
 * done.
 */
#include "route_netlink.hpp"

#include <fmt/core.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::netext::network {
namespace {

// The release function is part of the type, so each alias below carries its own. The `_put` kinds
// drop one reference; the object goes with its last holder.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using CachePtr = std::unique_ptr<nl_cache, Freer<nl_cache, nl_cache_free>>;
using AddrPtr = std::unique_ptr<nl_addr, Freer<nl_addr, nl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Freer<rtnl_link, rtnl_link_put>>;
using AddressPtr = std::unique_ptr<rtnl_addr, Freer<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Freer<rtnl_route, rtnl_route_put>>;
using RulePtr = std::unique_ptr<rtnl_rule, Freer<rtnl_rule, rtnl_rule_put>>;
using MessagePtr = std::unique_ptr<nl_msg, Freer<nl_msg, nlmsg_free>>;

// Takes libnl's error codes; read_answers gets errno values from the kernel and words them with
// strerror instead.
std::string failed(std::string_view doing, int error) {
  return fmt::format("{}: {}", doing, nl_geterror(error));
}

// A dump the kernel interrupted (the tables changed meanwhile) is asked for again.
template <class Alloc>
NetlinkResult<CachePtr> dump(std::string_view what, Alloc alloc) {
  int error = 0;
  // Any other error ends the loop at once, and after a fifth interruption that error is reported.
  // The cache is a snapshot: later changes in the kernel do not show in it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    nl_cache* cache = nullptr;
    error = alloc(&cache);
    if (error >= 0) return CachePtr(cache);
    if (error != -NLE_DUMP_INTR) break;
  }
  return qv::unexpected(failed(fmt::format("reading the {}", what), error));
}

// An address in network byte order, as netlink carries it.
struct AddressBytes {
  int family = AF_INET;
  std::array<unsigned char, 16> data{};  // an IPv4 address uses the first four
  std::size_t size = 0;
};

AddressBytes bytes_of(const asio::ip::address& address) {
  AddressBytes bytes;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::ranges::copy(v4, bytes.data.begin());
    bytes.size = v4.size();
  } else {
    bytes.family = AF_INET6;
    bytes.data = address.to_v6().to_bytes();
    bytes.size = bytes.data.size();
  }
  return bytes;
}

// The object's address; a missing or empty one (a default route's) is the family's zero
// address. A family other than IPv4 reads as IPv6: none of theirs (multicast, MPLS) is a route
// or address we look at.
asio::ip::address address_of(int family, const nl_addr* address) {
  // `bytes` comes in zeroed, so whatever the copy leaves out stays zero. The smaller of the two
  // lengths bounds the copy, so it can neither overrun the result nor read past the address.
  const auto copy = [&](auto bytes) {
    if (address != nullptr) {
      const auto size = std::min<std::size_t>(nl_addr_get_len(address), bytes.size());
      std::memcpy(bytes.data(), nl_addr_get_binary_addr(address), size);
    }
    return bytes;
  };
  if (family == AF_INET) return asio::ip::address_v4(copy(asio::ip::address_v4::bytes_type{}));
  return asio::ip::address_v6(copy(asio::ip::address_v6::bytes_type{}));
}

// The address with the prefix length the kernel gave, at most the address's full length.
IpPrefix kernel_prefix(const asio::ip::address& address, unsigned length) {
  // The result of make() is dereferenced unchecked, so the length is first cut to what the family
  // allows: an IPv4 address with length 40 becomes a /32.
  const unsigned full = address.is_v4() ? 32 : 128;
  return *IpPrefix::make(address, static_cast<std::uint8_t>(std::min(length, full)));
}

// The object's address as a prefix; a default route's is the family's zero prefix.
IpPrefix prefix_of(int family, const nl_addr* address) {
  if (address == nullptr) return any_prefix(family);
  return kernel_prefix(address_of(family, address), nl_addr_get_prefixlen(address));
}

AddrPtr netlink_address(const IpPrefix& prefix) {
  const AddressBytes bytes = bytes_of(prefix.address());
  AddrPtr address(nl_addr_build(bytes.family, bytes.data.data(), bytes.size));
  if (address) nl_addr_set_prefixlen(address.get(), prefix.length());
  return address;
}

LinkEntry link_entry(rtnl_link* link) {
  const char* name = rtnl_link_get_name(link);
  return LinkEntry{.index = rtnl_link_get_ifindex(link),
                   .name = name ? name : "",
                   .flags = rtnl_link_get_flags(link),
                   .arp_type = rtnl_link_get_arptype(link),
                   .mtu = rtnl_link_get_mtu(link)};
}

RouteEntry route_entry(rtnl_route* route) {
  RouteEntry entry;
  entry.table = rtnl_route_get_table(route);
  entry.type = rtnl_route_get_type(route);
  entry.destination = prefix_of(rtnl_route_get_family(route), rtnl_route_get_dst(route));
  for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
    if (rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i)) {
      entry.interfaces.push_back(rtnl_route_nh_get_ifindex(hop));
      if (nl_addr* gateway = rtnl_route_nh_get_gateway(hop)) {
        entry.gateways.push_back(IpPrefix::host(address_of(nl_addr_get_family(gateway), gateway)));
      }
    }
  }
  return entry;
}

// One request of a batch, and what it was doing, for its error.
struct BatchRequest {
  MessagePtr message;
  std::string doing;
};

// What the kernel's answers to one write hold: each acknowledgement fills the socket's receive
// buffer by about this much, however small the answer itself.
constexpr int kAnswerCost = 2048;
constexpr int kReceiveBuffer = 1 << 20;
// A write must fit the send buffer (the kernel doubles what is asked).
constexpr std::size_t kMaxWriteBytes = 32 * 1024;

// Requests per write that the receive buffer can answer without dropping an answer.
std::size_t requests_per_write(int fd) {
  int size = static_cast<int>(kMaxWriteBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  size = kReceiveBuffer;
  // Root may go past the system's cap; a smaller buffer only means smaller writes.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  socklen_t length = sizeof size;
  // The kernel may grant another size than asked, so the real one is read back: 425984 bytes allow
  // 425984 / 2048 = 208 requests. A failed read gives 0, which max() turns into one request per
  // write, so send_batch still advances.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) < 0) size = 0;
  return static_cast<std::size_t>(std::max(1, size / kAnswerCost));
}

// NLMSG_OK without its comparison of the unsigned length with an int (clang warns about it).
bool whole_message(const nlmsghdr* header, int remaining) {
  // The order matters: the length field is read only when a whole header is there, and `remaining`
  // is then positive, so the cast keeps its value. NLMSG_NEXT takes off the padded length and can
  // leave `remaining` below zero, which the signed first test takes as the end.
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<std::uint32_t>(remaining);
}

// Reads the answers to the requests with sequence numbers [first, first + count); the first
// error among them, save those taken as done, fails the batch.
NetlinkResult<void> read_answers(int fd, const std::vector<BatchRequest>& requests,
                                 std::size_t first_request, std::uint32_t first, std::size_t count,
                                 std::initializer_list<int> done_errors) {
  std::vector<char> buffer(16 * 1024);
  NetlinkResult<void> result;
  std::size_t answered = 0;
  // Goes on after a refusal until each request has its answer, so that none is left in the socket
  // for the next operation to trip over. A request sent without NLM_F_ACK would keep this waiting.
  while (answered < count) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) {
      return qv::unexpected(fmt::format("{}: reading the answers: {}",
                                        requests[first_request].doing, std::strerror(errno)));
    }
    auto remaining = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
         whole_message(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      // Unsigned wrap-around makes one comparison enough: with `first` at 2147483648, an answer
      // numbered 2147483650 has index 2, while a number below `first` becomes a huge index and is
      // skipped.
      const std::uint32_t index = header->nlmsg_seq - first;
      if (header->nlmsg_type != NLMSG_ERROR || index >= count) continue;
      ++answered;
      // The kernel sends errno values negated, and 0 as a plain acknowledgement; the sign is
      // turned to suit `done_errors` and strerror.
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      const bool done = error == 0 || std::ranges::find(done_errors, error) != done_errors.end();
      if (!done && result) {
        result = qv::unexpected(
            fmt::format("{}: {}", requests[first_request + index].doing, std::strerror(error)));
      }
    }
  }
  return result;
}

// Sends the requests with as few writes as the socket can answer and reads every answer. The
// kernel takes them in order and answers each; the first refusal is the error, and no later
// write is sent. Errors in `done_errors` (errno values) count as done.
NetlinkResult<void> send_batch(nl_sock* socket, std::vector<BatchRequest>& requests,
                               std::initializer_list<int> done_errors = {}) {
  const int fd = nl_socket_get_fd(socket);
  const int one = 1;
  // Answers carry the error without a copy of the request.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  const std::size_t per_write = requests_per_write(fd);
  std::vector<std::uint8_t> bytes;
  // Each pass sends the requests [first_request, next) in one write and reads their answers, so
  // the next pass can use the same sequence numbers again. An empty batch succeeds without a
  // write.
  for (std::size_t next = 0; next < requests.size();) {
    const std::size_t first_request = next;
    // Numbers of our own: libnl's counters stay as its own requests left them.
    const std::uint32_t first = 1u << 31;
    bytes.clear();
    for (; next < requests.size() && next - first_request < per_write; ++next) {
      nlmsghdr* header = nlmsg_hdr(requests[next].message.get());
      // The first request of a pass is taken whatever its size, or one above the limit would stop
      // the loop from advancing. Checking the unpadded length is enough: `bytes` and the limit are
      // multiples of 4, so what fits unpadded also fits padded.
      if (next > first_request && bytes.size() + header->nlmsg_len > kMaxWriteBytes) break;
      header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
      header->nlmsg_seq = first + static_cast<std::uint32_t>(next - first_request);
      header->nlmsg_pid = nl_socket_get_local_port(socket);
      const auto* raw = reinterpret_cast<const std::uint8_t*>(header);
      // Messages sharing a write must each start on a 4-byte boundary, hence the padded length.
      bytes.insert(bytes.end(), raw, raw + NLMSG_ALIGN(header->nlmsg_len));
    }
    const int sent = nl_sendto(socket, bytes.data(), bytes.size());
    if (sent < 0) return qv::unexpected(failed(requests[first_request].doing, sent));
    auto answered =
        read_answers(fd, requests, first_request, first, next - first_request, done_errors);
    // Nothing is rolled back: requests the kernel accepted, in this write or an earlier one, stay
    // in force.
    if (!answered) return answered;
  }
  return {};
}

// Optional fields stay empty where the rule has no such selector; a getter's error and a zero both
// count as unset. A rule for TCP port 53 gives ip_protocol 6 and destination_port 53.
RoutingRule rule_entry(rtnl_rule* rule) {
  RoutingRule entry;
  entry.family = rtnl_rule_get_family(rule);
  entry.priority = rtnl_rule_get_prio(rule);
  entry.table = rtnl_rule_get_table(rule);
  if (nl_addr* destination = rtnl_rule_get_dst(rule)) {
    entry.destination = prefix_of(entry.family, destination);
  }
  // libnl reports an unset mark as all ones.
  const std::uint32_t mark = rtnl_rule_get_mark(rule);
  if (mark != 0 && mark != 0xffffffffu) entry.unless_mark = mark;
  std::uint8_t protocol = 0;
  if (rtnl_rule_get_ipproto(rule, &protocol) == 0 && protocol != 0) entry.ip_protocol = protocol;
  std::uint16_t port_start = 0;
  std::uint16_t port_end = 0;
  if (rtnl_rule_get_dport(rule, &port_start, &port_end) == 0 && port_start != 0) {
    entry.destination_port = port_start;
  }
  return entry;
}

// `Object` must be the type the cache was filled with, as the cast is unchecked. There is no early
// stop: a visitor that has failed returns at once for the remaining objects, which is what the
// `!result` tests in the deleting methods do.
template <class Object, class Visit>
void for_each(nl_cache* cache, Visit visit) {
  for (nl_object* object = nl_cache_get_first(cache); object != nullptr;
       object = nl_cache_get_next(object)) {
    visit(reinterpret_cast<Object*>(object));
  }
}

}  // namespace

void RouteNetlink::SocketFree::operator()(nl_sock* socket) const {
  nl_socket_free(socket);
}

// The socket is owned from its allocation, so a failed nl_connect frees it on return. On success
// the result holds a connected socket, which the other methods use without checking.
NetlinkResult<RouteNetlink> RouteNetlink::connect() {
  std::unique_ptr<nl_sock, SocketFree> socket(nl_socket_alloc());
  if (!socket) return qv::unexpected(std::string("opening rtnetlink: out of memory"));
  const int error = nl_connect(socket.get(), NETLINK_ROUTE);
  if (error < 0) return qv::unexpected(failed("opening rtnetlink", error));
  return RouteNetlink(std::move(socket));
}

NetlinkResult<std::vector<LinkEntry>> RouteNetlink::links() {
  auto cache = dump("interfaces", [&](nl_cache** out) {
    return rtnl_link_alloc_cache(socket_.get(), AF_UNSPEC, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<LinkEntry> entries;
  for_each<rtnl_link>(cache->get(), [&](rtnl_link* link) { entries.push_back(link_entry(link)); });
  return entries;
}

NetlinkResult<LinkEntry> RouteNetlink::link(int index) {
  rtnl_link* raw = nullptr;
  const int error = rtnl_link_get_kernel(socket_.get(), index, nullptr, &raw);
  // Owned before the error is examined; `raw` starts out null, which LinkPtr accepts.
  LinkPtr link(raw);
  if (error < 0) return qv::unexpected(failed(fmt::format("reading interface {}", index), error));
  return link_entry(link.get());
}

NetlinkResult<void> RouteNetlink::bring_up(int index, std::optional<unsigned> mtu) {
  rtnl_link* raw = nullptr;
  int error = rtnl_link_get_kernel(socket_.get(), index, nullptr, &raw);
  LinkPtr link(raw);
  if (error < 0) return qv::unexpected(failed(fmt::format("reading interface {}", index), error));
  // `change` holds just what is to differ, while `link` identifies the interface. The up flag and
  // the MTU go in one request, so a refused MTU surfaces as this call's error, whose text then
  // names the value.
  LinkPtr change(rtnl_link_alloc());
  if (!change) return qv::unexpected(std::string("bringing the interface up: out of memory"));
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (mtu) rtnl_link_set_mtu(change.get(), *mtu);
  error = rtnl_link_change(socket_.get(), link.get(), change.get(), 0);
  if (error < 0) {
    const auto doing = mtu ? fmt::format("bringing the interface up with MTU {}", *mtu)
                           : std::string("bringing the interface up");
    return qv::unexpected(failed(doing, error));
  }
  return {};
}

NetlinkResult<std::vector<IpPrefix>> RouteNetlink::addresses(int index) {
  auto cache =
      dump("addresses", [&](nl_cache** out) { return rtnl_addr_alloc_cache(socket_.get(), out); });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<IpPrefix> entries;
  // The dump covers all interfaces, so the others' addresses are skipped here. An index that has
  // none gives an empty list, not an error.
  for_each<rtnl_addr>(cache->get(), [&](rtnl_addr* address) {
    if (rtnl_addr_get_ifindex(address) != index) return;
    entries.push_back(
        kernel_prefix(address_of(rtnl_addr_get_family(address), rtnl_addr_get_local(address)),
                      static_cast<unsigned>(rtnl_addr_get_prefixlen(address))));
  });
  return entries;
}

NetlinkResult<void> RouteNetlink::add_address(int index, const IpPrefix& prefix) {
  AddressPtr address(rtnl_addr_alloc());
  AddrPtr local = netlink_address(prefix);
  if (!address || !local) return qv::unexpected(std::string("adding an address: out of memory"));
  rtnl_addr_set_ifindex(address.get(), index);
  rtnl_addr_set_family(address.get(), family_of(prefix));
  int error = rtnl_addr_set_local(address.get(), local.get());
  rtnl_addr_set_prefixlen(address.get(), prefix.length());
  // A TUN has no neighbours to ask; the address is usable at once.
  if (prefix.address().is_v6()) rtnl_addr_set_flags(address.get(), IFA_F_NODAD);
  // NLM_F_REPLACE lets an address the interface already has be set again without an "already
  // exists" error. If setting the local address failed, nothing is sent and that error is
  // reported.
  if (error >= 0) error = rtnl_addr_add(socket_.get(), address.get(), NLM_F_REPLACE);
  if (error < 0) {
    return qv::unexpected(failed(fmt::format("adding the address {}", prefix.to_string()), error));
  }
  return {};
}

NetlinkResult<void> RouteNetlink::delete_addresses_except(int index,
                                                          const std::vector<IpPrefix>& keep) {
  auto cache =
      dump("addresses", [&](nl_cache** out) { return rtnl_addr_alloc_cache(socket_.get(), out); });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  NetlinkResult<void> result;
  // Deleting during the walk does not disturb it, since the cache is a copy of the kernel's table.
  // The first real failure stops further deletions, but those already made stay.
  for_each<rtnl_addr>(cache->get(), [&](rtnl_addr* address) {
    if (!result || rtnl_addr_get_ifindex(address) != index) return;
    const IpPrefix prefix =
        kernel_prefix(address_of(rtnl_addr_get_family(address), rtnl_addr_get_local(address)),
                      static_cast<unsigned>(rtnl_addr_get_prefixlen(address)));
    // IPv6 link-local addresses stay even when `keep` does not name them.
    if (is_ipv6_link_local(prefix) || std::ranges::find(keep, prefix) != keep.end()) return;
    const int error = rtnl_addr_delete(socket_.get(), address, 0);
    // Gone already (with a primary address its secondaries go too): nothing to do.
    if (error < 0 && error != -NLE_OBJ_NOTFOUND && error != -NLE_NODEV) {
      result =
          qv::unexpected(failed(fmt::format("removing the address {}", prefix.to_string()), error));
    }
  });
  return result;
}

NetlinkResult<std::vector<RouteEntry>> RouteNetlink::routes() {
  // The dump holds the routes of all tables, so whoever needs one table must select by the entry's
  // `table`, as compute_path does.
  auto cache = dump("routes", [&](nl_cache** out) {
    return rtnl_route_alloc_cache(socket_.get(), AF_UNSPEC, 0, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<RouteEntry> entries;
  for_each<rtnl_route>(cache->get(),
                       [&](rtnl_route* route) { entries.push_back(route_entry(route)); });
  return entries;
}

// Uses the address alone and ignores the prefix's length. The kernel does the lookup, routing
// rules included. Success without a value means that no interface was named for the address; an
// error means that the question could not be sent or its answer not read.
NetlinkResult<std::optional<int>> RouteNetlink::output_interface(const IpPrefix& address) {
  const std::string doing =
      fmt::format("looking up the route to {}", address.address().to_string());
  MessagePtr message(nlmsg_alloc_simple(RTM_GETROUTE, 0));
  if (!message) return qv::unexpected(fmt::format("{}: out of memory", doing));
  const AddressBytes bytes = bytes_of(address.address());
  rtmsg header{};
  header.rtm_family = static_cast<std::uint8_t>(bytes.family);
  // The full length asks about a single host: 4 bytes give 32, 16 bytes give 128.
  header.rtm_dst_len = static_cast<std::uint8_t>(bytes.size * 8);
  if (nlmsg_append(message.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
      nla_put(message.get(), RTA_DST, static_cast<int>(bytes.size), bytes.data.data()) < 0) {
    return qv::unexpected(fmt::format("{}: out of memory", doing));
  }
  // A number of our own, as for batches: libnl's counters expect answers only through it.
  const std::uint32_t sequence = (1u << 31) - 1;
  // `sequence` is one below the numbers send_batch uses, so neither takes the other's answers for
  // its own.
  nlmsghdr* request = nlmsg_hdr(message.get());
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = sequence;
  request->nlmsg_pid = nl_socket_get_local_port(socket_.get());
  int error = nl_sendto(socket_.get(), request, request->nlmsg_len);
  if (error < 0) return qv::unexpected(failed(doing, error));
  // The answer is the route, then the acknowledgement; or only an error when there is none.
  std::optional<int> found;
  // The route and the acknowledgement may arrive in separate reads. NLMSG_ERROR ends the wait, as
  // it also carries the acknowledgement of a success. `found` outlives each buffer because the
  // interface number is copied out.
  for (;;) {
    sockaddr_nl peer{};
    unsigned char* raw = nullptr;
    const int received = nl_recv(socket_.get(), &peer, &raw, nullptr);
    // nl_recv allocates the buffer and leaves freeing it to the caller; owned here, it is released
    // on every way out of the pass.
    const std::unique_ptr<unsigned char, decltype(&std::free)> buffer(raw, &std::free);
    if (received < 0) return qv::unexpected(failed(doing, received));
    if (received == 0) return qv::unexpected(fmt::format("{}: no answer", doing));
    int remaining = received;
    for (auto* answer = reinterpret_cast<nlmsghdr*>(raw); whole_message(answer, remaining);
         answer = NLMSG_NEXT(answer, remaining)) {
      if (answer->nlmsg_seq != sequence) continue;
      if (answer->nlmsg_type == NLMSG_ERROR) {
        const auto* outcome = static_cast<const nlmsgerr*>(nlmsg_data(answer));
        // Unreachable, prohibited or blackholed: no interface takes it.
        return outcome->error == 0 ? found : std::nullopt;
      }
      if (answer->nlmsg_type != RTM_NEWROUTE) continue;
      nlattr* attributes[RTA_MAX + 1] = {};
      error = nlmsg_parse(answer, sizeof(rtmsg), attributes, RTA_MAX, nullptr);
      if (error < 0) return qv::unexpected(failed(doing, error));
      if (attributes[RTA_OIF] != nullptr) {
        found = static_cast<int>(nla_get_u32(attributes[RTA_OIF]));
      }
    }
  }
}

// Builds all requests before sending any, so a failed allocation or a route libnl rejects leaves
// the table as it was. A refusal by the kernel comes later and can leave some of the routes in
// place. NLM_F_REPLACE overwrites an existing route to the same destination, so the call can be
// repeated; an empty list sends nothing.
NetlinkResult<void> RouteNetlink::replace_routes(std::uint32_t table,
                                                 const std::vector<TableRoute>& routes, int index) {
  std::vector<BatchRequest> requests;
  requests.reserve(routes.size());
  for (const auto& wanted : routes) {
    const IpPrefix& destination = wanted.destination;
    std::string doing = fmt::format("adding the {}route {} to table {}",
                                    wanted.thrown ? "throw " : "", destination.to_string(), table);
    RoutePtr route(rtnl_route_alloc());
    AddrPtr address = netlink_address(destination);
    if (!route || !address) return qv::unexpected(fmt::format("{}: out of memory", doing));
    rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family_of(destination)));
    rtnl_route_set_table(route.get(), table);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    // A throw route ends the lookup in this table and lets it go on with the next rule, so it has
    // no next hop and `index` is not used.
    if (wanted.thrown) {
      rtnl_route_set_type(route.get(), RTN_THROW);
      rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    } else {
      rtnl_nexthop* hop = rtnl_route_nh_alloc();
      if (!hop) return qv::unexpected(fmt::format("{}: out of memory", doing));
      rtnl_route_nh_set_ifindex(hop, index);
      rtnl_route_add_nexthop(route.get(), hop);  // the route owns the hop from here
      rtnl_route_set_type(route.get(), RTN_UNICAST);
      // With no gateway the destination counts as directly on the link, hence link scope for IPv4;
      // IPv6 makes no use of the scope.
      rtnl_route_set_scope(route.get(),
                           destination.address().is_v4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    }
    nl_msg* message = nullptr;
    int error = rtnl_route_set_dst(route.get(), address.get());
    if (error >= 0) error = rtnl_route_build_add_request(route.get(), NLM_F_REPLACE, &message);
    if (error < 0) return qv::unexpected(failed(doing, error));
    requests.push_back({MessagePtr(message), std::move(doing)});
  }
  return send_batch(socket_.get(), requests);
}

// Sets a single route through libnl's own request and acknowledgement instead of send_batch.
// `type` also decides the scope: the kernel refuses an IPv4 local route whose scope is wider than
// host.
NetlinkResult<void> RouteNetlink::replace_route(std::uint32_t table, const IpPrefix& destination,
                                                int index, std::uint8_t type) {
  RoutePtr route(rtnl_route_alloc());
  AddrPtr address = netlink_address(destination);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  // Until the route takes it over, the hop is a bare pointer and has to be freed by hand on this
  // exit.
  if (!route || !address || !hop) {
    if (hop) rtnl_route_nh_free(hop);
    return qv::unexpected(std::string("adding a route: out of memory"));
  }
  rtnl_route_nh_set_ifindex(hop, index);
  rtnl_route_add_nexthop(route.get(), hop);  // the route owns the hop from here
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family_of(destination)));
  rtnl_route_set_table(route.get(), table);
  rtnl_route_set_type(route.get(), type);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  if (type == RTN_LOCAL) {
    rtnl_route_set_scope(route.get(), RT_SCOPE_HOST);
  } else {
    rtnl_route_set_scope(route.get(),
                         destination.address().is_v4() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  }
  int error = rtnl_route_set_dst(route.get(), address.get());
  if (error >= 0) error = rtnl_route_add(socket_.get(), route.get(), NLM_F_REPLACE);
  if (error < 0) {
    return qv::unexpected(failed(
        fmt::format("adding the route {} to table {}", destination.to_string(), table), error));
  }
  return {};
}

// With an unreachable default route, a lookup that finds nothing better in this table fails
// instead of moving on to later rules. Among default routes the lowest metric wins: next to a
// usable one of metric 100, this route at metric 200 answers only once the other is gone.
NetlinkResult<void> RouteNetlink::replace_refusing_route(std::uint32_t table, int family,
                                                         std::uint32_t metric) {
  const IpPrefix any = any_prefix(family);
  RoutePtr route(rtnl_route_alloc());
  AddrPtr address = netlink_address(any);
  if (!route || !address) return qv::unexpected(std::string("adding a route: out of memory"));
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family));
  rtnl_route_set_table(route.get(), table);
  rtnl_route_set_type(route.get(), RTN_UNREACHABLE);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_priority(route.get(), metric);
  int error = rtnl_route_set_dst(route.get(), address.get());
  if (error >= 0) error = rtnl_route_add(socket_.get(), route.get(), NLM_F_REPLACE);
  if (error < 0) {
    return qv::unexpected(failed(
        fmt::format("adding the refusing route {} to table {}", any.to_string(), table), error));
  }
  return {};
}

// Collects the deletions during the walk and sends them together afterwards, so if one request
// cannot be built, no route is removed.
NetlinkResult<void> RouteNetlink::delete_routes_except(std::uint32_t table,
                                                       const std::vector<TableRoute>& keep,
                                                       bool keep_refusing) {
  auto cache = dump("routes", [&](nl_cache** out) {
    return rtnl_route_alloc_cache(socket_.get(), AF_UNSPEC, 0, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<BatchRequest> requests;
  NetlinkResult<void> result;
  for_each<rtnl_route>(cache->get(), [&](rtnl_route* route) {
    if (!result || rtnl_route_get_table(route) != table) return;
    const RouteEntry entry = route_entry(route);
    if (entry.type == RTN_UNREACHABLE) {
      if (keep_refusing) return;
    } else if (std::ranges::find(keep, TableRoute{.destination = entry.destination,
                                                  .thrown = entry.type == RTN_THROW}) !=
               keep.end()) {
      return;
    }
    std::string doing =
        fmt::format("removing the route {} from table {}", entry.destination.to_string(), table);
    nl_msg* message = nullptr;
    const int error = rtnl_route_build_del_request(route, 0, &message);
    if (error < 0) {
      result = qv::unexpected(failed(doing, error));
      return;
    }
    requests.push_back({MessagePtr(message), std::move(doing)});
  });
  if (!result) return result;
  // Gone already (with its interface): nothing to do.
  return send_batch(socket_.get(), requests, {ESRCH, ENOENT, ENODEV});
}

// Several rules, of either family, can share a priority, hence a list; an unused priority gives an
// empty one.
NetlinkResult<std::vector<RoutingRule>> RouteNetlink::rules(std::uint32_t priority) {
  auto cache = dump("rules", [&](nl_cache** out) {
    return rtnl_rule_alloc_cache(socket_.get(), AF_UNSPEC, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  std::vector<RoutingRule> entries;
  for_each<rtnl_rule>(cache->get(), [&](rtnl_rule* rule) {
    if (rtnl_rule_get_prio(rule) == priority) entries.push_back(rule_entry(rule));
  });
  return entries;
}

// A failed setter leaves its code in `error`, which skips the later steps guarded by it and the
// building of the request. Once built, the message is completed by hand where libnl has no setter.
NetlinkResult<void> RouteNetlink::add_rule(const RoutingRule& entry) {
  const auto doing =
      fmt::format("adding the rule at priority {} for table {}", entry.priority, entry.table);
  RulePtr rule(rtnl_rule_alloc());
  if (!rule) return qv::unexpected(fmt::format("{}: out of memory", doing));
  rtnl_rule_set_family(rule.get(), entry.family);
  rtnl_rule_set_prio(rule.get(), entry.priority);
  rtnl_rule_set_table(rule.get(), entry.table);
  rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
  int error = 0;
  if (entry.destination) {
    AddrPtr destination = netlink_address(*entry.destination);
    if (!destination) return qv::unexpected(fmt::format("{}: out of memory", doing));
    error = rtnl_rule_set_dst(rule.get(), destination.get());
  }
  // A mask of all ones compares every bit of the mark. `unless_mark` wins when both are given and
  // is turned round by the inversion below: with unless_mark 0x10, a rule that has no other
  // selector applies to packets whose mark is not 0x10.
  if (entry.unless_mark || entry.with_mark) {
    rtnl_rule_set_mark(rule.get(), entry.unless_mark ? *entry.unless_mark : *entry.with_mark);
    rtnl_rule_set_mask(rule.get(), 0xffffffffu);
  }
  if (error >= 0 && entry.ip_protocol)
    error = rtnl_rule_set_ipproto(rule.get(), *entry.ip_protocol);
  if (error >= 0 && entry.destination_port) {
    error = rtnl_rule_set_dport(rule.get(), *entry.destination_port);
  }
  // Until nl_send_sync takes it, the message is a bare pointer that an early return has to free.
  // Suppressing prefix length 0 makes the kernel pass over a default route found through this rule
  // and try the next rule, while a match of /1 or longer still counts.
  nl_msg* message = nullptr;
  if (error >= 0) error = rtnl_rule_build_add_request(rule.get(), 0, &message);
  if (error < 0) return qv::unexpected(failed(doing, error));
  // Nor for "suppress_prefixlength": add the attribute to the request.
  if (entry.suppress_default_routes && nla_put_u32(message, FRA_SUPPRESS_PREFIXLEN, 0) < 0) {
    nlmsg_free(message);
    return qv::unexpected(fmt::format("{}: out of memory", doing));
  }
  // libnl has no setter for the inversion: set it in the request's header.
  if (entry.unless_mark) {
    // The rule header opens the message's payload and can be changed in place. The kernel inverts
    // the outcome of the whole selector, not of the mark alone.
    auto* header = static_cast<fib_rule_hdr*>(nlmsg_data(nlmsg_hdr(message)));
    header->flags |= FIB_RULE_INVERT;
  }
  error = nl_send_sync(socket_.get(), message);  // frees the message
  if (error < 0) return qv::unexpected(failed(doing, error));
  return {};
}

NetlinkResult<void> RouteNetlink::delete_rules_except(std::uint32_t priority,
                                                      const std::vector<RoutingRule>& keep) {
  auto cache = dump("rules", [&](nl_cache** out) {
    return rtnl_rule_alloc_cache(socket_.get(), AF_UNSPEC, out);
  });
  if (!cache) return qv::unexpected(std::move(cache.error()));
  NetlinkResult<void> result;
  // Rules are removed one at a time, each deletion acknowledged before the next, so the first real
  // failure leaves the later ones in place. A rule that is already gone counts as removed.
  for_each<rtnl_rule>(cache->get(), [&](rtnl_rule* rule) {
    if (!result || rtnl_rule_get_prio(rule) != priority) return;
    if (std::ranges::find(keep, rule_entry(rule)) != keep.end()) return;
    const int error = rtnl_rule_delete(socket_.get(), rule, 0);
    if (error < 0 && error != -NLE_OBJ_NOTFOUND) {
      result =
          qv::unexpected(failed(fmt::format("removing a rule at priority {}", priority), error));
    }
  });
  return result;
}

}  // namespace qv::netext::network
