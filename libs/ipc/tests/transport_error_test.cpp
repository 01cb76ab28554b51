/*
 * Pins the user-visible text of the transport errors, the protocol number they quote and the short
 * form of durations. Each error is built from one of its alternatives, then rendered through
 * text() and, in the table, through fmt as well.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "qv/ipc/error.hpp"
#include "qv/ipc/protocol.hpp"

namespace qv::ipc {
namespace {

using namespace std::chrono_literals;

struct TextCase {
  // Takes any of the alternatives by implicit conversion, so the rows can name them directly.
  Error error;
  const char* text;
};

TEST(TransportErrorTest, EveryVariantHasItsText) {
  // A CodecError gets the same prefix whatever its kind, even when it wraps a broken pipe. The
  // mismatch row gives only the service's side; the 16 in its text comes from kProtocol.
  const TextCase cases[] = {
      {Error::Io{std::make_error_code(std::errc::connection_refused)},
       "socket I/O: Connection refused"},
      {Error::Json{"missing field `id` at line 1 column 2"},
       "malformed message: missing field `id` at line 1 column 2"},
      {CodecError::max_line_length_exceeded(),
       "message too long or not UTF-8: max line length exceeded"},
      {CodecError::invalid_utf8(), "message too long or not UTF-8: Unable to decode input as UTF8"},
      {CodecError::io(std::make_error_code(std::errc::broken_pipe)),
       "message too long or not UTF-8: Broken pipe"},
      {Error::UntrustedPeer{501}, "the other end of the socket runs as user 501, not as this app"},
      {Error::SocketInUse{"/run/qv/app.sock"},
       "another service already listens on /run/qv/app.sock"},
      {Error::NotASocket{"/run/qv/app.sock"}, "/run/qv/app.sock exists and is not a socket"},
      {Error::ProtocolMismatch{.service = 15, .service_version = "2.4.1"},
       "the service 2.4.1 speaks protocol 15, this app 16"},
      {Error::Service{"not signed in"}, "the service refused: not signed in"},
      {Error::UnexpectedResponse{"settings"}, "unexpected response: settings"},
      {Error::Closed{}, "the service closed the connection"},
      {Error::ServiceNotRunning{"/run/qv/app.sock"},
       "the service is not running (no socket at /run/qv/app.sock)"},
      {Error::Timeout{15s}, "the service did not answer within 15s"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    // The formatter must not add or drop anything compared with text().
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(TransportErrorTest, ProtocolMismatchNamesVersionThenServiceThenOurs) {
  // The table has an older service, 15; here it is newer, 17, and the sentence keeps the same
  // form.
  const Error error = Error::ProtocolMismatch{.service = 17, .service_version = "3.0.0-beta"};
  EXPECT_EQ(error.text(),
            fmt::format("the service 3.0.0-beta speaks protocol 17, this app {}", kProtocol));
  // Pins the number itself, since the table above spells it out. Raising the protocol means
  // changing both places.
  EXPECT_EQ(kProtocol, 16u);
}

TEST(TransportErrorTest, TimeoutUsesTheShortDurationForm) {
  // The value picks the unit, not the type it was given in: everything is held in milliseconds,
  // yet 15000 shows as 15s. Below one second it stays in ms, so 999 is 999ms. From there on it is
  // seconds without trailing zeros: 1250 gives 1.25s, 2100 gives 2.1s. Minutes are not used, so
  // 120s stays.
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {15s, "15s"}, {1500ms, "1.5s"},  {500ms, "500ms"},   {0ms, "0ms"},   {999ms, "999ms"},
      {1s, "1s"},   {1250ms, "1.25s"}, {1001ms, "1.001s"}, {120s, "120s"}, {2100ms, "2.1s"},
  };
  for (const auto& [duration, shown] : cases) {
    EXPECT_EQ(Error(Error::Timeout{duration}).text(),
              fmt::format("the service did not answer within {}", shown));
  }
}

}  // namespace
}  // namespace qv::ipc
