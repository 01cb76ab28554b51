#pragma once

// The machine's own DNS servers, as its resolver file (resolv.conf) names them: the only
// addresses besides local blocks whose port 53 the browser group may reach.

#include <asio/ip/address.hpp>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qv::netext::browser {

// The addresses of the text's "nameserver" lines, in order and each once; a zone ("%eth0") is
// dropped. Comments, other options and lines without an address add none.
std::vector<asio::ip::address> nameservers(std::string_view resolv_conf);

// The nameservers of the file; none when it cannot be read.
std::vector<asio::ip::address> read_nameservers(const std::filesystem::path& resolv_conf);

}  // namespace qv::netext::browser
