/*
 * Inline factories that fill state records with fixed values, so a test names only what it varies:
 * a server's id, probe URL and egress address, an account's email, or the three parts of a
 * snapshot.
 */
#pragma once

// Small records for the router's and the sync's tests.

#include <optional>
#include <string>
#include <vector>

#include "qv/browser_core/state_records.hpp"

namespace qv::browser_core::testing {

inline Server server(std::string id, std::string probe, std::optional<std::string> egress = {}) {
  Server s;
  s.id = std::move(id);
  s.country = "Germany";
  s.city = "Berlin";
  s.code = "DE";
  s.host = "exit.quorvel.net";
  s.port = 443;
  s.available = true;
  s.probeUrl = std::move(probe);
  s.egressIP = std::move(egress);
  return s;
}

inline Account account(std::string email) {
  Account a;
  a.email = std::move(email);
  a.plan = "plus";
  return a;
}

// The parts are taken by value, so a caller's own records stay intact unless it moves them in.
inline ProviderSnapshot snapshot(std::optional<RuntimeState> runtime, std::vector<Server> servers,
                                 std::optional<Account> account) {
  ProviderSnapshot s;
  s.runtime = std::move(runtime);
  s.servers = std::move(servers);
  s.account = std::move(account);
  return s;
}

}  // namespace qv::browser_core::testing
