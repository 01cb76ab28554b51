#pragma once

// Serves the tool's input lines: each command or hook runs as a task of the app's run time and
// prints its answer line when it ends.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "line_output.hpp"
#include "qv/desktop_vpn/hooks.hpp"
#include "qv/desktop_vpn/setup_link.hpp"

namespace qv::tools {

class LineServer {
 public:
  LineServer(desktop_vpn::AppHandle& app, std::shared_ptr<LineOutput> output);

  // One input line: {"command": name, "args": {...}, "id": any} or {"hook": name, "args":
  // {...}, "id": any}. A line that is neither gets {"error": why} at once.
  void serve(std::string_view line);
  // Waits until every task started by serve has printed its answer.
  void wait_for_all();

 private:
  void started();
  void ended();

  desktop_vpn::AppHandle& app_;
  std::shared_ptr<LineOutput> output_;
  desktop_vpn::Vpn hooks_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace qv::tools
