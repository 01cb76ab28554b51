/*
 * Fixed texts for the engine's runtime error, used directly or as the fallback for a failure. As
 * views of string literals they stay valid for the whole run.
 */
#pragma once

// The engine's sentences shown to the user.

#include <string_view>

namespace qv::browser_provider {

inline constexpr std::string_view kNoExit =
    "No available proxy exit. Refresh locations and try again.";
inline constexpr std::string_view kCheckFailed = "The protected connection check failed.";
inline constexpr std::string_view kStartFailed = "Unable to start sign-in. Try again.";
inline constexpr std::string_view kCodeExpired = "Sign-in code expired. Please try again.";
inline constexpr std::string_view kSignInEnded = "Sign-in was cancelled or expired.";
// Shown when local sign-out went through but the server did not confirm it.
inline constexpr std::string_view kSignedOutLocally =
    "Signed out locally. The device session could not be updated; manage it on the Quorvel "
    "website.";

}  // namespace qv::browser_provider
