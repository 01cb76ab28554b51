/*
 * Builds the address of a connection check and judges the answer it brings back. probe_address
 * takes a catalog URL apart and puts it together again with a qv parameter added. probe_verdict
 * accepts status 200 alone, then compares the body with the server entry: a JSON record for a lab
 * server, an "ip=" line for any other. Failures come back as error values, and a success carries
 * the address and the latency in milliseconds.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "qv/base/utf8.hpp"
#include "qv/browser_core/url_reference.hpp"
#include "qv/browser_provider/exit_probe.hpp"

namespace qv::browser_provider {
namespace {

using browser_core::QVError;

browser_core::BrowserFailure check_failed() {
  return QVError("The protected connection check failed.");
}

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    // Both branches advance by sequence.length, so the loop ends only if a malformed sequence also
    // reports a length above zero.
    const auto sequence = base::next_utf8_sequence(bytes);
    if (sequence.well_formed) {
      text.append(bytes.substr(0, sequence.length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

// The first non-empty line that begins with "ip=", without those three characters. Lines end
// at a line feed that does not follow a carriage return ("\r\n" is one character of a line).
std::optional<std::string> first_ip_line(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !(text[end] == '\n' && (end == 0 || text[end - 1] != '\r'))) {
      ++end;
    }
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with("ip=")) return std::string(line.substr(3));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

browser_core::BrowserResult<std::string> probe_address(const std::string& probe_url,
                                                       const std::string& uuid) {
  const auto parts = browser_core::split_url_reference(probe_url);
  if (!parts) return unexpected(QVError("Invalid server catalog."));
  if (!parts->scheme || !parts->host || parts->host->empty()) return unexpected(check_failed());
  std::string url = *parts->scheme + "://";
  if (parts->userinfo) url += *parts->userinfo + "@";
  url += *parts->host;
  if (parts->port && !parts->port->empty()) url += ":" + *parts->port;
  url += parts->path;
  const bool items = parts->query && !parts->query->empty();
  url += "?" + (items ? *parts->query + "&" : std::string()) + "qv=" + uuid;
  if (parts->fragment) url += "#" + *parts->fragment;
  return url;
}

browser_core::BrowserResult<ProbeAnswer> probe_verdict(const browser_core::Server& server,
                                                       int status, std::string_view body,
                                                       double elapsed) {
  if (status != 200) return unexpected(check_failed());
  // Seconds to whole milliseconds: 0.1234 becomes 123.
  const double latency = std::round(elapsed * 1000);  // halves away from zero
  if (server.lab.value_or(false)) {
    // The false turns exceptions off: a malformed body gives a discarded value, which fails the
    // is_object test below.
    const auto record = nlohmann::json::parse(body, nullptr, false);
    // The order matters: operator[] on a const object needs the key to exist, so each contains
    // comes before the lookup it guards.
    const bool readable = record.is_object() && record.contains("node") &&
                          record["node"].is_string() && record.contains("fixture") &&
                          record["fixture"].is_boolean() && record.contains("ip") &&
                          record["ip"].is_string();
    if (!readable) {
      return unexpected(QVError("The connection check's answer is not a fixture record."));
    }
    if (record["node"] != server.id || !record["fixture"].get<bool>()) {
      return unexpected(QVError("Wrong exit answered the connection check."));
    }
    return ProbeAnswer{record["ip"].get<std::string>(), latency};
  }
  const auto ip = first_ip_line(lossy_utf8(body));
  // Compares text, not parsed addresses: "2001:db8::1" and "2001:DB8::1" do not match. A server
  // entry without an egress address fails too.
  if (!ip || !server.egressIP || *ip != *server.egressIP) {
    return unexpected(QVError("Exit IP verification failed."));
  }
  return ProbeAnswer{*ip, latency};
}

}  // namespace qv::browser_provider
