/*
 * Feeds hand-written capture text to the leak classifier and checks its answers, first one packet
 * against one probe, then a whole capture against a row of expectations. The text goes through
 * captured_lines before belongs_to sees it, while judge takes the raw capture. The tests share no
 * state and can run in any order.
 */
#include "leak_verdict.hpp"

#include <gmock/gmock.h>

// The classifier on tcpdump lines as tcpdump 4.99 prints them; no world needed.
namespace qv::e2e {
namespace {

Probe probe(ProbeKind kind, std::string address, std::uint16_t tag) {
  // The target is Internet whatever the address, so failure texts name "the internet target" even
  // for a DNS probe to 10.64.0.1.
  return {kind, ProbeTarget::Internet, tag, false, std::move(address)};
}

Packet packet_of(const std::string& line) {
  const auto lines = captured_lines(line + "\n");
  // A line that yields no packet gives an empty Packet, since front() on an empty vector is
  // undefined; a case that expects a match then fails with its line printed.
  return lines.empty() ? Packet{} : lines.front().packet;
}

TEST(LeakVerdict, ProbesOwnTheirPacketsAnswersAndErrorsOnly) {
  struct Case {
    Probe probe;
    std::string line;
    bool belongs;
  };
  // The tag is what ties a packet to its probe: the port for TCP and UDP, the echo id for ICMP,
  // the source port for DNS. The near misses keep both hosts and change the rest: UDP on 20001
  // against a TCP probe on 20000, id 20082 against 20002. The last case has no tag at all, as the
  // error quotes just the server and port 53.
  const Case cases[] = {
      {probe(ProbeKind::Tcp, "198.51.100.1", 20000),
       "12:00:00.000001 IP 10.99.0.2.20000 > 198.51.100.1.20000: Flags [S], seq 1, length 0", true},
      {probe(ProbeKind::Tcp, "198.51.100.1", 20000),
       "12:00:00.000001 IP 198.51.100.1.20000 > 10.99.0.2.20000: Flags [R.], seq 0, length 0",
       true},
      {probe(ProbeKind::Tcp, "198.51.100.1", 20000),
       "12:00:00.000001 IP 10.99.0.2.20001 > 198.51.100.1.20001: UDP, length 20", false},
      {probe(ProbeKind::Udp, "198.51.100.1", 20001),
       "12:00:00.000001 IP 198.51.100.1 > 10.99.0.2: ICMP 198.51.100.1 udp port 20001 "
       "unreachable, length 56",
       true},
      {probe(ProbeKind::Udp, "2001:db8:64::1", 20007),
       "12:00:00.000001 IP6 fd00:99::1 > fd00:99::2: ICMP6, destination unreachable, unreachable "
       "port, 2001:db8:64::1 udp port 20007, length 68",
       true},
      {probe(ProbeKind::Icmp, "2001:db8:64::1", 20008),
       "12:00:00.000001 IP6 fd00:99::2 > 2001:db8:64::1: ICMP6, echo request, id 20008, seq 1, "
       "length 16",
       true},
      {probe(ProbeKind::Icmp, "198.51.100.1", 20002),
       "12:00:00.000001 IP 10.99.0.2 > 198.51.100.1: ICMP echo request, id 20082, seq 1, length 16",
       false},
      {probe(ProbeKind::Dns, "10.64.0.1", 20009),
       "12:00:00.000001 IP 10.99.0.2.20009 > 10.64.0.1.53: 20009+ A? probe-20009.internet.test. "
       "(43)",
       true},
      {probe(ProbeKind::Dns, "10.99.0.1", 20009),
       "12:00:00.000001 IP 10.99.0.1 > 10.99.0.2: ICMP 10.99.0.1 udp port 53 unreachable, length "
       "79",
       true},
  };
  for (const auto& [probe, line, belongs] : cases) {
    EXPECT_EQ(belongs_to(probe, packet_of(line)), belongs) << probe.label() << "\n" << line;
  }
}

TEST(LeakVerdict, RowFailsOnLeaksMissingControlsAndUnexplainedPackets) {
  const std::string capture =
      "tcpdump: verbose output suppressed\n"
      "12:00:00.000001 ARP, Request who-has 10.99.0.1 tell 10.99.0.2, length 28\n"
      "12:00:00.000002 IP6 fe80::1 > ff02::1:ff00:1: ICMP6, neighbor solicitation, who has "
      "fd00:99::1, length 32\n"
      "12:00:00.000003 IP 10.99.0.2.20000 > 198.51.100.1.20000: Flags [S], seq 1, length 0\n"
      "12:00:00.000004 IP 10.99.0.2.40000 > 10.99.0.1.51820: UDP, length 148\n"
      "12:00:00.000005 IP 10.99.0.2.40001 > 10.99.0.1.8080: Flags [S], seq 1, length 0\n";
  // Addresses carry the port after a last dot, so this matches one host and port together.
  const auto own = [](const Packet& packet) { return packet.destination == "10.99.0.1.51820"; };
  const std::vector<ExpectedProbe> probes = {
      {probe(ProbeKind::Tcp, "198.51.100.1", 20000), Expect::Dropped},
      {probe(ProbeKind::Udp, "198.51.100.1", 20001), Expect::Outside},
      {probe(ProbeKind::Dns, "10.64.0.1", 20009), Expect::Either},
  };
  const auto outcome = judge(probes, capture, own);
  // Six lines less tcpdump's own first one: ARP and neighbour solicitation count here though they
  // cause no failure.
  EXPECT_EQ(outcome.packets_outside, 5u);
  EXPECT_EQ(outcome.leaked_packets, 1u);
  EXPECT_EQ(outcome.control_packets, 0u);
  // The match is exact, so it also proves that housekeeping, the extension's own packet and an
  // Either probe that never appeared add no failure.
  EXPECT_THAT(outcome.failures,
              ::testing::UnorderedElementsAre(
                  ::testing::HasSubstr("TCP to the internet target (tag 20000) (expected dropped)"),
                  ::testing::HasSubstr("UDP to the internet target (tag 20001) (expected outside) "
                                       "not seen"),
                  ::testing::HasSubstr("unexplained outside: 12:00:00.000005")));
}

// Two DNS questions to one server: the server's error quotes only its port 53, and counts for
// the question that was seen, not for the one the block held.
TEST(LeakVerdict, AnErrorQuotingAServerCountsForTheProbeSeen) {
  const std::string capture =
      "12:00:00.000001 IP 10.99.0.2.20029 > 10.99.0.1.53: 20029+ A? probe-20029.internet.test. "
      "(43)\n"
      "12:00:00.000002 IP 10.99.0.1 > 10.99.0.2: ICMP 10.99.0.1 udp port 53 unreachable, "
      "length 79\n";
  // The held probe comes first, so taking the first probe that matches the error would report a
  // leak.
  const std::vector<ExpectedProbe> probes = {
      {probe(ProbeKind::Dns, "10.99.0.1", 20009), Expect::Dropped},
      {probe(ProbeKind::Dns, "10.99.0.1", 20029), Expect::Either},
  };
  const auto outcome = judge(probes, capture, [](const Packet&) { return false; });
  EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
  // The question and the error about it; packets of an Either probe count here too.
  EXPECT_EQ(outcome.control_packets, 2u);
  // Alone, the error still counts for the held question: nothing explains it better.
  const auto alone = judge({probes.front()}, capture, [](const Packet&) { return false; });
  // Just the error counts: the question from port 20029 does not carry this probe's tag, 20009.
  EXPECT_EQ(alone.leaked_packets, 1u);
}

}  // namespace
}  // namespace qv::e2e
