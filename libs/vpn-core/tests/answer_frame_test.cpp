/*
 * Checks the text that `frames` builds for the app: one JSON line for the response, then one line
 * for each event, in the order given. One test compares exact text, the other splits the frame at
 * line feeds and parses each line back.
 */
#include "qv/vpn_core/answer_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/base/text.hpp"
#include "qv/ipc/messages.hpp"
#include "qv/json/codec.hpp"

namespace qv::vpn_core {
namespace {

std::vector<std::string> lines_of(const std::string& frame) {
  std::vector<std::string> lines;
  base::for_each_piece(frame, '\n', [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

TEST(AnswerFrameTest, ResponseAloneIsOneLineWithoutLineFeed) {
  // Comparing the exact text also pins the key order, the explicit null for `problem` and the
  // absence of a final line feed.
  const ipc::Response response = ipc::response::Error{.message = "no", .problem = std::nullopt};
  EXPECT_EQ(
      frames(7, response, {}),
      R"({"type":"response","id":7,"response":{"type":"error","message":"no","problem":null}})");
}

TEST(AnswerFrameTest, EachEventIsOneLineAfterTheResponseInOrder) {
  const ipc::Response response =
      ipc::response::Update{.update = ipc::update_status::UpToDate{.version = "2.0.4"}};
  // Line breaks inside values must stay escaped, or the app would split a message.
  const std::vector<ipc::Event> events = {
      ipc::event::Updating{.version = "1\n2"},
      ipc::event::UpdateReady{.version = "3\r\n"},
      ipc::event::Notice{.notice = ipc::notice::SignInUnreadable{.detail = "line\nbreak"}},
  };
  const auto lines = lines_of(frames(42, response, events));
  // An unescaped line feed in a value would add a line and fail here, before the indexing below
  // relies on the count.
  ASSERT_EQ(lines.size(), 1 + events.size());

  auto first = json::from_text<ipc::ServerMessage>(lines[0]);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first,
            ipc::ServerMessage(ipc::server_message::Response{.id = 42, .response = response}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto line = json::from_text<ipc::ServerMessage>(lines[i + 1]);
    ASSERT_TRUE(line) << line.error().text();
    // Equality after parsing shows that the line breaks come back unchanged.
    EXPECT_EQ(*line, ipc::ServerMessage(ipc::server_message::Event{.event = events[i]}));
  }
}

}  // namespace
}  // namespace qv::vpn_core
