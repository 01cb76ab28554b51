/*
 * Turns resolver text into addresses, one line at a time: the first word must be exactly
 * "nameserver" and the second must parse, otherwise the line adds nothing. A missing, unreadable
 * or empty file gives an empty list.
 */
#include "machine_resolvers.hpp"

#include <algorithm>
#include <string>

#include "file_text.hpp"
#include "qv/base/text.hpp"

namespace qv::netext::browser {
namespace {

// With "\r" here, the addresses of a file with CRLF line ends parse too.
constexpr std::string_view kBlanks = " \t\r";

// The next word of `line`, taken off its front.
std::string_view next_word(std::string_view& line) {
  // Without the clamp, a blank line would pass npos to remove_prefix.
  const auto start = std::min(line.find_first_not_of(kBlanks), line.size());
  line.remove_prefix(start);
  const auto end = std::min(line.find_first_of(kBlanks), line.size());
  const auto word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

}  // namespace

std::vector<asio::ip::address> nameservers(std::string_view resolv_conf) {
  std::vector<asio::ip::address> found;
  base::for_each_piece(resolv_conf, '\n', [&](std::string_view line) {
    if (next_word(line) != "nameserver") return true;
    auto text = next_word(line);
    // Without a "%", find gives npos and substr keeps the whole word.
    text = text.substr(0, text.find('%'));
    asio::error_code error;
    const auto address = asio::ip::make_address(std::string(text), error);
    if (!error && std::find(found.begin(), found.end(), address) == found.end()) {
      found.push_back(address);
    }
    return true;
  });
  return found;
}

std::vector<asio::ip::address> read_nameservers(const std::filesystem::path& resolv_conf) {
  const auto text = network::read_text(resolv_conf);
  if (!text || !*text) return {};
  return nameservers(**text);
}

}  // namespace qv::netext::browser
