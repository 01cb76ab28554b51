#pragma once

// The tool's standard output: whole JSON lines from any thread, and the window sink that
// writes each window event as one of them.

#include <memory>
#include <mutex>
#include <string_view>

#include "qv/desktop_link/window_sink.hpp"
#include "qv/json/codec.hpp"

namespace qv::tools {

class LineOutput {
 public:
  // One compact line, flushed.
  void print(const json::Json& line);
  // {"error": text}: a failure outside any command.
  void print_error_line(std::string_view text);

 private:
  std::mutex mutex_;
};

// {"event": name, "payload": payload}.
class LineSink final : public desktop_link::WindowSink {
 public:
  explicit LineSink(std::shared_ptr<LineOutput> output) : output_(std::move(output)) {}
  void emit(std::string_view name, const json::Json& payload) override;

 private:
  std::shared_ptr<LineOutput> output_;
};

}  // namespace qv::tools
