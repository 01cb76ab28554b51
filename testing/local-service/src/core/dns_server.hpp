#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// dnsmasq's arguments for a server that listens only on `address` (port 53), answers the names
// of `hosts` and nothing else, reads no configuration of the machine and logs to its standard
// error. Every name and address is checked first: none can add an option of its own.
Result<std::vector<std::string>, std::string> dnsmasq_arguments(const std::string& address,
                                                                const std::vector<DnsHost>& hosts);

// Debian's dnsmasq in the calling thread's network namespace; stopped when destroyed.
class DnsServer {
 public:
  // Ready once dnsmasq runs. It listens on the address whenever the address exists, so also
  // after the tunnel's interface has gone and come back.
  static Result<std::unique_ptr<DnsServer>, std::string> start(const DnsServerOptions& options,
                                                               std::filesystem::path log_path);

 private:
  explicit DnsServer(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}

  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv::local_service
