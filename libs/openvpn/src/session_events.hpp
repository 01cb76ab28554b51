#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/openvpn/events.hpp"
#include "qv/openvpn/platform.hpp"
#include "qv/openvpn/shim.h"

// The session's side of the glue's records: names, failure texts and conversions.
namespace qv::openvpn::ffi {

// The event's name when it is 1 to 96 characters of "A"-"Z", "0"-"9" and "_"; else "CORE_ERROR".
std::string shown_name(std::string_view name);

// The short failure text of a library error name, if it is one the session knows.
std::optional<std::string_view> error_name(std::string_view name);

// The glue's settings as typed values; nothing when any text or number does not read.
std::optional<TunnelSettings> tun_settings(const qvov_settings* settings);

// A CONNECTED event as typed values; nothing when it is malformed.
std::optional<Connected> connected(const qvov_event& event);

// A glue text as UTF-8 text: empty for null or for text that is not UTF-8.
std::string_view text_of(const char* text);

}  // namespace qv::openvpn::ffi
