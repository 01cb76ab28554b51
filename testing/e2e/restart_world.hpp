#pragma once

#include <csignal>
#include <map>
#include <string>

#include "product_world.hpp"

// ProductWorld with the extension's life in the test's hands: ended by a signal, started
// again on the same socket and state folder, and the machine's network state as text to
// compare before and after.
namespace qv::e2e {

class RestartWorld : public ProductWorld {
 protected:
  // Sends the signal and waits up to `bound` for the extension to end; gives its status as
  // world::Output::status does (-1 when it did not end in time).
  int end_extension(int signal, std::chrono::seconds bound);

  // What the product may change in the machine, each as the system prints it: rules, routes
  // of every table, the nftables rule set, the sysctls and resolv.conf.
  std::map<std::string, std::string> machine_state() const;

  // Whether the ping of the target and a DNS question for its name both fail (nothing leaves
  // in the clear) or both succeed.
  bool probes_fail() const;
  bool probes_pass() const;
};

}  // namespace qv::e2e
