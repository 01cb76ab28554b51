#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The page's content security policy, directive by directive, in the order it is written out.

namespace qv::webview {

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // "'self'"

  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

using ContentSecurityPolicy = std::vector<CspDirective>;

// The header value served with an HTML page: every directive as "name sources", joined by "; ".
// `script-src` gains the hash sources of the script files and of the page's inline scripts, so
// an inline script runs only when its hash is listed. Style hashes are left out on purpose: any
// hash in style-src would switch its 'unsafe-inline' off.
std::string csp_header(const ContentSecurityPolicy& policy,
                       std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> inline_script_hashes);

}  // namespace qv::webview
