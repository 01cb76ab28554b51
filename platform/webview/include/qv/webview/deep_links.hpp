#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/ipc/socket_listener.hpp"

// One app instance per user: the first start listens on a local socket; a later start hands its
// links (the app's scheme, from its command line) to it as one JSON line and ends. Only a
// process of the same user is heard; a line that is not a JSON list of texts is logged and
// dropped.

namespace qv::webview {

// $XDG_RUNTIME_DIR/quorvel/desktop-app.sock, else the same under $XDG_CACHE_HOME (or
// ~/.cache); the folder is made 0700.
Result<std::filesystem::path, std::string> deep_link_socket_path();

class DeepLinks {
 public:
  // Links from a later start; empty when it came without any (a reopen). Called on the
  // listener's own thread.
  using OnLinks = std::function<void(std::vector<std::string> links)>;

  // The links went to the running instance; this process should end with status 0.
  struct Forwarded {};

  using Started = std::variant<std::unique_ptr<DeepLinks>, Forwarded>;

  // Forwards `links` when an instance answers at `path`, else listens there.
  static Result<Started, std::string> start(const std::filesystem::path& path,
                                            const std::vector<std::string>& links,
                                            OnLinks on_links);
  ~DeepLinks();
  DeepLinks(const DeepLinks&) = delete;
  DeepLinks& operator=(const DeepLinks&) = delete;

 private:
  DeepLinks(ipc::SocketListener listener, OnLinks on_links);
  void serve();

  ipc::SocketListener listener_;
  OnLinks on_links_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace qv::webview
