#pragma once

// The system trust store of a test process. The product trusts the system's roots only;
// its tests reach servers that run on a CA of their own. Linking this library gives the test
// process (before its first test, while it has one thread) a mount namespace of its own,
// private to it, in which /etc/ssl is an empty file system of its own: the machine's /etc/ssl
// is never changed. libcurl's default bundle (/etc/ssl/certs/ca-certificates.crt) and
// OpenSSL's default paths (/usr/lib/ssl, which links to /etc/ssl) then read that one, as
// `ip netns exec` makes them read a world's /etc/netns/<name>/ssl. Needs root; the processes
// that the test starts share the namespace.

#include <filesystem>

namespace qv::system_trust {

// Makes the CA in the PEM file `ca` the one root that this process trusts, in place of the
// one before; clients and TLS contexts made afterwards see it. Called from the test's own
// thread, whatever other threads run; a failure is a test failure.
void trust_only(const std::filesystem::path& ca);

}  // namespace qv::system_trust
