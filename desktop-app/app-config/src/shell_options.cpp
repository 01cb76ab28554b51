/*
 * Picks the shell's build-dependent options by preprocessor switches and cuts URLs down to
 * origins.
 */
#include "qv/app_config/shell_options.hpp"

namespace qv::app_config {

std::vector<std::string> local_origins([[maybe_unused]] const AppConfig& config) {
  std::vector<std::string> origins = {"qv://localhost"};
#ifdef QV_DEV_SERVER
  origins.push_back(origin_of(config.dev_url));
#endif
  return origins;
}

bool developer_tools() {
#ifdef QV_DEVELOPER_TOOLS
  return true;
#else
  return false;
#endif
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, url.find('/', scheme_end + 3)));
}

}  // namespace qv::app_config
