#pragma once

#include <filesystem>

namespace qv::webview::gtk {

// Whether the machine has a GPU the web engine can render with: a DRM render node
// ("renderD128", ...) in `dri`. Without one, OpenGL is drawn in software (llvmpipe), which costs
// more than the engine's own painting without compositing.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace qv::webview::gtk
