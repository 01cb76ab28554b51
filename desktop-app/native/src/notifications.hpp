#pragma once

#include <optional>

#include "qv/desktop_native/bundle.hpp"

namespace qv::desktop_native {

// qv_desk_notify for an app running from `bundle` (none: outside one, where nothing is shown).
void notify_from(const std::optional<Bundle>& bundle, const char* identifier, const char* title,
                 const char* body, bool silent);

}  // namespace qv::desktop_native
