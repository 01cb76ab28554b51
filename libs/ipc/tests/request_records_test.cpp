/*
 * Pins down the JSON text of the messages that carry requests, with some server messages beside
 * them. The table test sends inputs through `rewrite` and compares either the written form or the
 * full error text. Two more tests guard properties of the output: a written message stays on one
 * line, and the debug text of a request hides its token. Expected errors for unknown requests are
 * built from one shared list of names.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv/ipc/messages.hpp"
#include "qv/ipc/protocol.hpp"
#include "records_test_support.hpp"

namespace qv::ipc {
namespace {

using testing::Case;
using testing::check;
using testing::kSame;
using testing::rewrite;

// The error text lists the names in this order, so adding, renaming or moving a request means
// changing this list too.
constexpr std::string_view kRequestNames =
    "one of `hello`, `get_state`, `connect`, `disconnect`, `get_settings`, "
    "`get_transport_options`, `set_kill_switch`, `set_filters`, `set_auto_connect_target`, "
    "`set_transport_mode`, `set_openvpn_transport`, `set_auto_connect_networks`, "
    "`set_auto_connect`, `keep_sign_in`, `sign_out`, `check_for_update`, `get_update`, "
    "`install_update`, `get_analyzer`, `set_analyzer`, `clear_analyzer`, `set_split_tunnel`, "
    "`get_statistics`";

// The column is that of the name's closing quote. In `{"type":"Connect"` the opening quote is at
// column 9 and the name has 7 letters, which gives 17.
std::string unknown_request(std::string_view name, int column) {
  return fmt::format("error: unknown variant `{}`, expected {} at line 1 column {}", name,
                     kRequestNames, column);
}

// Covers unknown keys, number limits, and missing or repeated keys, both in the envelope and in
// the request inside it.
TEST(RequestRecords, ReadAndWrite) {
  // An unknown key is skipped with its whole value, so the `id` inside `"v":{"id":2}` neither
  // replaces the real one nor counts as a duplicate. A real duplicate is refused even when both
  // values agree, and is reported at the end of the second value: column 14 for `{"id":3,"id":3`.
  // For the protocol number 4294967295 is the largest u32 and passes, while 4294967296 is refused.
  // An error inside the request keeps its position in the whole line: the missing `token` is
  // noticed at the inner brace, column 51 of 52.
  const Case cases[] = {
      {rewrite<ClientMessage>, R"({"request":{"type":"get_state"},"id":3})",
       R"({"id":3,"request":{"type":"get_state"}})"},
      {rewrite<ClientMessage>, R"({"id":3,"request":{"type":"get_state","location":"x"}})",
       R"({"id":3,"request":{"type":"get_state"}})"},
      {rewrite<ClientMessage>, R"({"id":18446744073709551615,"request":{"type":"sign_out"}})",
       kSame},
      {rewrite<ClientMessage>, R"({"id":1,"v":{"id":2},"request":{"type":"disconnect"}})",
       R"({"id":1,"request":{"type":"disconnect"}})"},
      {rewrite<Request>, R"({"enabled":true,"type":"set_auto_connect"})",
       R"({"type":"set_auto_connect","enabled":true,"token":null})"},
      {rewrite<Request>, R"({"type":"set_auto_connect","enabled":false,"token":null})", kSame},
      {rewrite<Request>, R"({"type":"hello","protocol":4294967295})", kSame},
      {rewrite<ServerMessage>,
       R"({"type":"event","event":{"type":"updating","version":"2"},"x":1})",
       R"({"type":"event","event":{"type":"updating","version":"2"}})"},

      {rewrite<ClientMessage>, R"({"id":3,"request":{"location":"x","type":"connect"}})",
       "error: missing field `token` at line 1 column 51"},
      {rewrite<ClientMessage>,
       R"({"id":3,"request":{"type":"connect","token":null,"location":"x"}})",
       "error: invalid type: null, expected a string at line 1 column 48"},
      {rewrite<ClientMessage>, R"({"id":-1,"request":{"type":"get_state"}})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {rewrite<ClientMessage>, R"({"id":1.5,"request":{"type":"get_state"}})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {rewrite<ClientMessage>, R"({"id":"3","request":{"type":"get_state"}})",
       "error: invalid type: string \"3\", expected u64 at line 1 column 9"},
      {rewrite<ClientMessage>, R"({"id":3})", "error: missing field `request` at line 1 column 8"},
      {rewrite<ClientMessage>, R"({"id":3,"id":3,"request":{"type":"get_state"}})",
       "error: duplicate field `id` at line 1 column 14"},
      {rewrite<ClientMessage>, R"({"id":3,"request":{"type":"get_state"}} x)",
       "error: trailing characters at line 1 column 41"},
      {rewrite<ClientMessage>, "[3]",
       "error: invalid type: sequence, expected struct ClientMessage at line 1 column 3"},
      {rewrite<Request>, R"({"type":"hello","protocol":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {rewrite<Request>, R"({"type":"Connect","token":"t","location":"x"})",
       unknown_request("Connect", 17)},
      {rewrite<Request>, R"({"type":"GetState"})", unknown_request("GetState", 18)},
      {rewrite<Request>, R"({"token":"t"})", "error: missing field `type` at line 1 column 13"},
      {rewrite<Request>, R"({"type":"get_state","type":"get_state"})",
       "error: duplicate field `type` at line 1 column 38"},
      {rewrite<Request>, R"({"type":"keep_sign_in","token":"a","token":"a"})",
       "error: duplicate field `token` at line 1 column 46"},
      {rewrite<Request>, R"({"type":"set_transport_mode","mode":"wireguard"})",
       "error: unknown variant `wireguard`, expected one of `automatic`, `wire_guard`, "
       "`stealth`, `openvpn`, `ikev2` at line 1 column 47"},
      {rewrite<Request>, R"({"type":"set_split_tunnel","split_tunnel":{"apps":[1]}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 52"},
      {rewrite<ServerMessage>,
       R"({"type":"response","response":{"type":"state",)"
       R"("state":{"type":"disconnected"}}})",
       "error: missing field `id` at line 1 column 79"},
      {rewrite<ServerMessage>, R"({"type":"response","id":1,"response":{"type":"error"}})",
       "error: missing field `message` at line 1 column 53"},
  };
  check(cases);
}

// The client's transport reads its socket line by line, so a raw line break inside a string would
// cut a message in two.
TEST(RequestRecords, WrittenMessagesHoldNoRawLineBreak) {
  // The breaks sit in both strings, one as a lone line feed and one as a carriage return with a
  // line feed. The U+2028 separator is added to show that it is no line break for this purpose.
  const ClientMessage message{9, request::Connect{"tok\nen", "de fra\r\n\u2028"}};
  const std::string written = json::to_compact(message);
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.find('\r'), std::string::npos);
  // Line feed and carriage return become two-character escapes, while U+2028 goes out unescaped.
  EXPECT_EQ(written,
            "{\"id\":9,\"request\":{\"type\":\"connect\",\"token\":\"tok\\nen\","
            "\"location\":\"de fra\\r\\n\u2028\"}}");
  // Escaping must lose nothing: the strings read back have their original line breaks.
  auto back = json::from_text<ClientMessage>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);

  // The same must hold for server messages, here with the break three levels down in a reconnect
  // reason.
  const ServerMessage event = server_message::Event{
      event::StateChanged{tunnel_state::Reconnecting{"de", "line one\nline two"}}};
  EXPECT_EQ(json::to_compact(event).find('\n'), std::string::npos);
}

// Debug text must differ from the JSON that is sent, which has to carry the real token.
TEST(RequestRecords, DebugTextShowsNoToken) {
  // Masking goes by key, not by content: a location that is called "token" stays readable. An
  // absent token is shown as null, so the text still tells whether one was given. The Hello case
  // also fixes `kProtocol` at 16, so raising the protocol number means updating this text.
  const struct {
    Request request;
    std::string_view text;
  } cases[] = {
      {request::Connect{"secret-1", "de-fra"},
       R"({"type":"connect","token":"<redacted>","location":"de-fra"})"},
      {request::SetAutoConnect{true, "secret-2"},
       R"({"type":"set_auto_connect","enabled":true,"token":"<redacted>"})"},
      {request::SetAutoConnect{false, std::nullopt},
       R"({"type":"set_auto_connect","enabled":false,"token":null})"},
      {request::KeepSignIn{"secret-3"}, R"({"type":"keep_sign_in","token":"<redacted>"})"},
      {request::Hello{kProtocol}, R"({"type":"hello","protocol":16})"},
      {request::SetAutoConnectTarget{auto_connect_target::Location{"token"}},
       R"({"type":"set_auto_connect_target","target":{"type":"location","location":"token"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.request), c.text);
    // Each token in the table contains "secret", so this also catches a leak that was copied into
    // the expected text by mistake.
    EXPECT_EQ(debug_text(c.request).find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::ipc
