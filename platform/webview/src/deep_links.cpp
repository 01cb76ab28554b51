/*
 * Lets a running instance receive links from later starts over a Unix socket. start first tries to
 * connect: if an instance answers, the links go to it as one line of JSON and the caller gets
 * Forwarded; otherwise a listener is bound and a DeepLinks object serves it on its own thread.
 * That thread takes one connection at a time, checks the peer, reads a line and calls on_links_
 * with the list.
 */
#include "qv/webview/deep_links.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qv/base/log.hpp"
#include "qv/ipc/peer_verify.hpp"
#include "qv/ipc/socket_lines.hpp"
#include "qv/json/codec.hpp"

namespace qv::webview {
namespace {

constexpr std::size_t kMaxLinksLine = 64 * 1024;

// A connection to a running instance, or nothing when none answers.
ipc::SocketFd connect_to(const std::filesystem::path& path) {
  ipc::SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  // The path must leave room for its ending zero byte, which the copy below includes.
  if (!fd || text.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return fd;
}

std::optional<std::vector<std::string>> read_links(std::string_view line) {
  auto value = json::parse(line);
  if (!value || value->kind() != json::Value::Kind::Array) return std::nullopt;
  std::vector<std::string> links;
  for (const auto& item : value->as_array()) {
    // One item of another type rejects the whole list; an empty array is valid and gives an empty
    // list.
    if (item.kind() != json::Value::Kind::String) return std::nullopt;
    links.push_back(item.as_string());
  }
  return links;
}

}  // namespace

Result<std::filesystem::path, std::string> deep_link_socket_path() {
  std::filesystem::path base;
  // An unset, empty or relative value falls through to the next variable; HOME=/home/a gives
  // /home/a/.cache.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    base = runtime;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return unexpected(std::string("no runtime, cache or home folder"));
  }
  const auto folder = base / "quorvel";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The mode is set even on an existing folder, which create_directories leaves as it is.
  if (error || ::chmod(folder.c_str(), 0700) != 0) {
    return unexpected("cannot make " + folder.string());
  }
  return folder / "desktop-app.sock";
}

Result<DeepLinks::Started, std::string> DeepLinks::start(const std::filesystem::path& path,
                                                         const std::vector<std::string>& links,
                                                         OnLinks on_links) {
  if (auto running = connect_to(path)) {
    json::Json list = links;
    if (auto sent = ipc::write_line(running.get(), json::compact(list)); !sent) {
      return unexpected("cannot hand the links to the running app");
    }
    return Started(Forwarded{});
  }
  auto listener = ipc::SocketListener::bind(path);
  if (!listener) return unexpected(listener.error().text());
  return Started(
      std::unique_ptr<DeepLinks>(new DeepLinks(std::move(*listener), std::move(on_links))));
}

DeepLinks::DeepLinks(ipc::SocketListener listener, OnLinks on_links)
    : listener_(std::move(listener)), on_links_(std::move(on_links)) {
  thread_ = std::thread([this] { serve(); });
}

DeepLinks::~DeepLinks() {
  // Set before the shutdown so that serve takes the failed accept as the end, not as an error to
  // log.
  stopping_ = true;
  // Wakes the blocked accept.
  ::shutdown(listener_.native_handle(), SHUT_RDWR);
  // Waits out a running on_links_ call, so the destructor must not run inside that callback: a
  // thread cannot join itself.
  thread_.join();
  std::filesystem::remove(listener_.path());
}

void DeepLinks::serve() {
  while (!stopping_) {
    auto client = listener_.accept();
    if (!client) {
      if (stopping_) return;
      base::log::warn("qv_webview", "deep links: {}", client.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop on EMFILE
      continue;
    }
    if (auto peer = ipc::verify_peer(client->get()); !peer) {
      base::log::warn("qv_webview", "deep links: {}", peer.error().text());
      continue;
    }
    ipc::LineReader reader(client->get(), kMaxLinksLine);
    auto line = reader.read_line();
    // There are no links when the read fails, no line comes or the line is not an array of
    // strings.
    auto links = line && *line ? read_links(**line) : std::nullopt;
    if (!links) {
      base::log::warn("qv_webview", "deep links: a malformed line was dropped");
      continue;
    }
    on_links_(std::move(*links));
  }
}

}  // namespace qv::webview
