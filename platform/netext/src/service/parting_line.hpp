#pragma once

// The one line a caller that is not served gets (refused, or one caller too many) before the
// close. The service stops sending after the line and reads until the caller hangs up, so
// that the request the caller sends meanwhile meets an open socket and the caller reads the
// line rather than a broken pipe; a caller that stays on is closed after a short bound. While
// many are taking their leave, further ones are closed without the line.

#include <asio/local/stream_protocol.hpp>
#include <string>

namespace qv::netext {

// The refusal's text: what the caller learns; the reason stays in the service's log.
inline constexpr std::string_view kRefusedText = "this user may not use the VPN service";

// {"ok":false,"refused":true,"error":kRefusedText}, and the line for one caller too many.
std::string refusal_line();
std::string too_many_callers_line(std::size_t limit);

void send_parting_line(asio::local::stream_protocol::socket socket, std::string line);

}  // namespace qv::netext
