/*
 * Checks that a Reply gives its callback exactly one outcome, whether it is answered, answered
 * twice, dropped, overwritten, moved or used on another thread.
 */
#include "qv/webview/reply.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::webview {
namespace {

struct Recorder {
  std::vector<Outcome> outcomes;
  // The callback keeps a pointer to this recorder, which must therefore outlive each Reply it
  // made.
  Reply reply() {
    return Reply([this](Outcome o) { outcomes.push_back(std::move(o)); });
  }
};

TEST(Reply, AnswersExactlyOnce) {
  Recorder r;
  {
    auto reply = r.reply();
    reply.resolve(json::Json{{"ok", true}});
    reply.reject("late");
  }
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0], (json::Json{{"ok", true}}));
}

TEST(Reply, DroppedOrOverwrittenWithoutAnswerRejects) {
  Recorder r;
  { auto reply = r.reply(); }
  {
    auto reply = r.reply();
    reply = r.reply();  // the first is replaced unanswered
    auto moved = std::move(reply);
    EXPECT_FALSE(reply);
  }
  // One from the first block, one from the overwritten reply and one from `moved`; the moved-from
  // `reply` adds none.
  ASSERT_EQ(r.outcomes.size(), 3u);
  for (const auto& o : r.outcomes) EXPECT_EQ(o, unexpected(json::Json(kNoAnswer)));
}

TEST(Reply, AnsweredFromAnotherThread) {
  Recorder r;
  auto reply = r.reply();
  // Joining first makes it safe to read `outcomes`, which has no lock.
  std::thread([reply = std::move(reply)]() mutable { reply.reject("from a worker"); }).join();
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0], unexpected(json::Json("from a worker")));
}

}  // namespace
}  // namespace qv::webview
