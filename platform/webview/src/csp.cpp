/*
 * Joins the directives in policy order with "; " between them. Hashes are added to script-src
 * alone, the shared ones before the page's own, as in "default-src 'self'; script-src 'self'
 * 'sha256-A=' 'sha256-I='".
 */
#include "qv/webview/csp.hpp"

namespace qv::webview {

std::string csp_header(const ContentSecurityPolicy& policy,
                       std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> inline_script_hashes) {
  std::string header;
  for (const auto& directive : policy) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    header += ' ';
    header += directive.sources;
    if (directive.name != "script-src") continue;
    for (auto hashes : {script_hashes, inline_script_hashes}) {
      for (auto hash : hashes) {
        header += ' ';
        header += hash;
      }
    }
  }
  return header;
}

}  // namespace qv::webview
