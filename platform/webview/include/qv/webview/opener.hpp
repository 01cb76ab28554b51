#pragma once

#include <string_view>

namespace qv::webview {

// Whether the shell hands this address to the system's default handler: only http, https, mailto
// and tel links (scheme in any case), never a file, a program or another custom scheme.
bool openable_url(std::string_view url);

}  // namespace qv::webview
