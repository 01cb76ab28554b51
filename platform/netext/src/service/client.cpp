/*
 * Talks to the VPN service over a Unix socket, with one JSON object per line in each direction. An
 * ordinary request opens a connection, sends its line, reads one answer and closes; following the
 * status keeps the connection open and reads one report per call. Answers pass through a shared
 * reader that turns a refusal into an error, so the methods above it look only at the members they
 * need.
 */
#include "qv/netext/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "line_socket.hpp"
#include "qv/base/encoding.hpp"

namespace qv::netext {
namespace {

using nlohmann::json;

// Reads one line and gives the answer only if its "ok" is true. Otherwise the error is the
// service's own text, or a general one when "error" is missing or not a text.
Result<json, std::string> read_answer(int fd, std::string& buffered) {
  auto line = wire::read_line(fd, buffered);
  if (!line) return unexpected(std::move(line.error()));
  json answer = json::parse(*line, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is not an object either, so this one
  // test covers both cases.
  if (!answer.is_object()) return unexpected(std::string("the VPN service's answer is not JSON"));
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) {
    return unexpected(std::string("the VPN service's answer is malformed"));
  }
  if (!ok->get<bool>()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return unexpected(error->get<std::string>());
    return unexpected(std::string("the VPN service refused the request"));
  }
  return answer;
}

// Sends `request` on a new connection; the connection stays open for the caller.
Result<int, std::string> open_with(const std::filesystem::path& path, const json& request) {
  auto fd = wire::connect_unix(path);
  if (!fd) return fd;
  // The newline ends the request. Invalid UTF-8 is replaced, because dump's default handler would
  // throw on it.
  auto sent =
      wire::write_all(*fd, request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  if (!sent) {
    ::close(*fd);
    // On failure the descriptor is already closed; the caller owns one only when a value is
    // returned.
    return unexpected(std::move(sent.error()));
  }
  return fd;
}

}  // namespace

// The follower owns the descriptor. It is closed here and not in cancel(), so its number can't be
// reused while next() is still reading from it.
StatusFollower::~StatusFollower() {
  ::close(fd_);
}

// Blocks until the next report, an error or a cancel. buffered_ is kept between calls because they
// all read from the same connection.
Result<StatusReport, std::string> StatusFollower::next() {
  if (cancelled_) return unexpected(std::string("following the status was cancelled"));
  auto answer = read_answer(fd_, buffered_);
  // Checked again because cancel() makes a waiting read end; without this the caller would get a
  // connection error instead of the cancellation.
  if (cancelled_) return unexpected(std::string("following the status was cancelled"));
  if (!answer) return unexpected(std::move(answer.error()));
  return status_from_json(*answer);
}

void StatusFollower::cancel() {
  // Set before the shutdown, so that a read woken by it already finds the flag.
  cancelled_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

VpnServiceClient::VpnServiceClient(std::filesystem::path socket_path, ConfigurationKind kind)
    : socket_path_(std::move(socket_path)), kind_(kind) {}

// Adds the target for the split proxy only; a request of another kind goes out without that
// member.
json VpnServiceClient::addressed(json request) const {
  if (kind_ == ConfigurationKind::SplitProxy) request["target"] = "split_proxy";
  return request;
}

// Each call has its own connection and an empty buffer, so nothing carries over from one request
// to the next.
Result<json, std::string> VpnServiceClient::call(const json& request) {
  auto fd = open_with(socket_path_, addressed(request));
  if (!fd) return unexpected(std::move(fd.error()));
  std::string buffered;
  auto answer = read_answer(*fd, buffered);
  ::close(*fd);
  return answer;
}

Result<void, std::string> VpnServiceClient::save_configuration(
    const TunnelConfiguration& configuration) {
  auto answer = call(
      {{"request", "save_configuration"}, {"configuration", configuration_to_json(configuration)}});
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

Result<std::optional<TunnelConfiguration>, std::string> VpnServiceClient::load_configuration() {
  auto answer = call({{"request", "load_configuration"}});
  if (!answer) return unexpected(std::move(answer.error()));
  auto it = answer->find("configuration");
  // Nothing saved is a success with an empty value, unlike a configuration that can't be read,
  // which is an error.
  if (it == answer->end() || it->is_null()) return std::nullopt;
  auto configuration = configuration_from_json(*it);
  if (!configuration) return unexpected(std::move(configuration.error()));
  return std::move(*configuration);
}

Result<void, std::string> VpnServiceClient::remove_configuration() {
  auto answer = call({{"request", "remove_configuration"}});
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

Result<void, std::string> VpnServiceClient::start(std::optional<json> options) {
  json request = {{"request", "start"}};
  // Without options the member is left out entirely, not sent as null.
  if (options) request["options"] = std::move(*options);
  auto answer = call(request);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

Result<void, std::string> VpnServiceClient::stop() {
  auto answer = call({{"request", "stop"}});
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

// The bytes travel as base64 because JSON text can't carry arbitrary data. An empty result means
// the answer held no reply, while a reply of "" is still decoded and returned as bytes.
Result<std::optional<std::vector<std::uint8_t>>, std::string> VpnServiceClient::send_message(
    std::span<const std::uint8_t> data) {
  auto answer = call({{"request", "send_message"}, {"data", base::base64_encode(data)}});
  if (!answer) return unexpected(std::move(answer.error()));
  auto reply = answer->find("reply");
  if (reply == answer->end() || reply->is_null()) return std::nullopt;
  if (!reply->is_string()) return unexpected(std::string("the VPN service's reply is malformed"));
  auto bytes = base::base64_decode(reply->get_ref<const std::string&>());
  if (!bytes) return unexpected(std::string("the VPN service's reply is malformed"));
  return std::move(*bytes);
}

Result<StatusReport, std::string> VpnServiceClient::status() {
  auto answer = call({{"request", "status"}});
  if (!answer) return unexpected(std::move(answer.error()));
  return status_from_json(*answer);
}

Result<std::string, std::string> VpnServiceClient::hello() {
  auto answer = call({{"request", "hello"}});
  if (!answer) return unexpected(std::move(answer.error()));
  auto version = answer->find("version");
  if (version == answer->end() || !version->is_string()) {
    return unexpected(std::string("the VPN service's reply is malformed"));
  }
  return version->get<std::string>();
}

Result<std::unique_ptr<StatusFollower>, std::string> VpnServiceClient::follow_status() {
  auto fd = open_with(socket_path_, addressed({{"request", "follow_status"}}));
  if (!fd) return unexpected(std::move(fd.error()));
  // Ownership of the descriptor passes to the follower. No answer has been read yet, so a refusal
  // by the service shows up in the first next().
  return std::make_unique<StatusFollower>(*fd);
}

}  // namespace qv::netext
