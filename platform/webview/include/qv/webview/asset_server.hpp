#pragma once

#include <string>
#include <string_view>

#include "qv/webview/assets.hpp"
#include "qv/webview/csp.hpp"
#include "qv/webview/http_answer.hpp"

// Answers the page's requests for the app's own files out of the asset table, decompressing each
// asset as it is served. Read-only after construction, so any thread may serve.

namespace qv::webview {

class AssetServer {
 public:
  AssetServer(AssetTable table, ContentSecurityPolicy policy);

  // `path` is the request's path, optionally with a query or fragment: "/" serves
  // "/index.html", a path not in the table answers 404. An HTML page carries the policy, with
  // the script hashes, as its Content-Security-Policy header.
  HttpAnswer serve(std::string_view path) const;

 private:
  AssetTable table_;
  ContentSecurityPolicy policy_;
};

// The media type for a file name's extension; "application/octet-stream" for one not known.
std::string_view mime_type_for(std::string_view path);

}  // namespace qv::webview
