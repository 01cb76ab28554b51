#pragma once

#include <string>
#include <vector>

#include "lines.hpp"
#include "qv/app_config/config.hpp"
#include "qv/webview/asset_server.hpp"
#include "qv/webview/event_hub.hpp"
#include "qv/webview/ipc_router.hpp"

// --pipe: answers the requests a driver routes from Chromium for http://qv.localhost (the app's
// files) and http://ipc.localhost/<command> (the page's calls), as the window's qv: and ipc:
// schemes answer them, from the same assets, policy and permission table. No display needed.
// Main thread only, except that events may be emitted from any thread.

namespace qv::ui_host {

inline constexpr std::string_view kPipeAssetOrigin = "http://qv.localhost";
inline constexpr std::string_view kPipeIpcOrigin = "http://ipc.localhost";

class PipeHost {
 public:
  PipeHost(const app_config::Context& context, Dispatch& dispatch);

  webview::EventHub& events() { return events_; }

  // "route" and "closed" lines; false for any other line.
  bool take(const json::Json& line);

 private:
  void route(const json::Json& line);
  void call(std::uint64_t id, webview::IpcRequest request);

  webview::AssetServer assets_;
  webview::EventHub events_;
  webview::IpcRouter router_;
  Dispatch& dispatch_;
};

}  // namespace qv::ui_host
