#pragma once

namespace qv::desk::safari {

// Starts the desktop's default handler of https addresses without an address; a failure is
// logged.
void start_default_browser();

}  // namespace qv::desk::safari
