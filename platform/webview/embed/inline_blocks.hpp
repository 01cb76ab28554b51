#pragma once

#include <string_view>
#include <vector>

namespace qv::webview {

// The text inside each <tag …>…</tag> element of an HTML page whose opening tag has no `src`
// attribute: the inline scripts (tag "script") or styles (tag "style") whose hashes the content
// security policy must list. Tag and attribute names match in any case; quoted attribute values
// may hold ">". An element left open at the end of the page gives nothing.
std::vector<std::string_view> inline_blocks(std::string_view html, std::string_view tag);

}  // namespace qv::webview
