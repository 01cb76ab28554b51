/*
 * Writes events and errors as single JSON lines to standard output, all of them through one locked
 * print.
 */
#include "line_output.hpp"

#include <cstdio>
#include <string>

namespace qv::tools {

void LineOutput::print(const json::Json& line) {
  std::string text = json::compact(line);
  text += '\n';
  // Write and flush share the lock, so lines from different threads do not mix.
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void LineOutput::print_error_line(std::string_view text) {
  json::Json line;
  line["error"] = std::string(text);
  print(line);
}

void LineSink::emit(std::string_view name, const json::Json& payload) {
  json::Json line;
  line["event"] = std::string(name);
  line["payload"] = payload;
  output_->print(line);
}

}  // namespace qv::tools
