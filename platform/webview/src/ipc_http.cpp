/*
 * Builds the HTTP answers for commands sent as requests. answer_without_call settles every method
 * but POST, for which it returns nothing because the command named by command_of_path is still to
 * be run; answer_outcome then turns the outcome into 200 or 400.
 */
#include "qv/webview/ipc_http.hpp"

namespace qv::webview {
namespace {

std::vector<std::pair<std::string, std::string>> cors_headers(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type"}};
}

}  // namespace

std::optional<HttpAnswer> answer_without_call(std::string_view method, const std::string& origin) {
  if (method == "POST") return std::nullopt;
  if (method == "OPTIONS") return HttpAnswer{204, "text/plain", "", cors_headers(origin)};
  return HttpAnswer{405, "text/plain", "POST only", cors_headers(origin)};
}

HttpAnswer answer_outcome(const Outcome& outcome, const std::string& origin) {
  const bool ok = outcome.has_value();
  return {ok ? 200 : 400, "application/json", json::compact(ok ? *outcome : outcome.error()),
          cors_headers(origin)};
}

std::string command_of_path(std::string_view path) {
  // Removes one slash only: "/shell:x" gives "shell:x".
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

}  // namespace qv::webview
