#pragma once

#include <string>
#include <vector>

#include "qv/app_config/config.hpp"

// What the shell takes from the kind of build, beside the record.

namespace qv::app_config {

// The origins whose pages count as the app's own: the app's scheme, and, only in a Debug build
// configured with QV_DEV_SERVER=ON, the development server of `config.dev_url`.
std::vector<std::string> local_origins(const AppConfig& config);

// Whether the window offers developer tools: only in a Debug build.
bool developer_tools();

// The origin of a URL: scheme "://" host [":" port], without the path.
std::string origin_of(std::string_view url);

}  // namespace qv::app_config
