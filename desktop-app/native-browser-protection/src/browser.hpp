#pragma once

namespace qv::native_browser_protection {

// Starts the desktop's default handler of https addresses without an address; a failure is
// logged.
void start_default_browser();

}  // namespace qv::native_browser_protection
