/*
 * Looks for a render node by file name alone, without opening the device.
 */
#include "qv/webview/gtk/gpu.hpp"

#include <system_error>

namespace qv::webview::gtk {

bool has_render_node(const std::filesystem::path& dri) {
  // A missing or unreadable folder sets this instead of throwing, giving false.
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().native().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace qv::webview::gtk
