// The message record: which raw values parse and what they give, the current-message rule,
// the bundle version as version code, the bounded id lists and the toast action table.

#include <gtest/gtest.h>

#include <set>

#include "messages_fixture.hpp"
#include "qv/messages/events.hpp"
#include "qv/messages/message.hpp"
#include "qv/messages/toast.hpp"
#include "qv/messages/uuid.hpp"

namespace qv::messages {
namespace {

using testing::kNowMs;

// Puts the message parser, the current-message check and the small helpers around them through
// fixed inputs, without building a record or starting a service. JSON text goes through the parse
// helper, which expects it to be well-formed JSON and hands the value to parse_message, so an
// empty result means the value was refused as a message and not as JSON. Field values that are
// merely odd fall back to a default, while a few are grounds to refuse the whole message, and
// separate tables keep the two apart. The clock, id-list and toast tests run their steps on state
// left by earlier steps, so their order matters.
std::optional<Message> parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return parse_message(*value);
}

TEST(ParseMessage, MinimalMessageTakesEveryDefault) {
  auto message = parse(R"({"id":"a","kind":"news","title":"Hello"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "");
  EXPECT_EQ(message->cta_action, CtaAction::none);
  EXPECT_FALSE(message->modal);
  // Dismissible is the one flag here that defaults to true, so a message that leaves it out can be
  // put aside.
  EXPECT_TRUE(message->dismissible);
  EXPECT_FALSE(message->notify);
  // The optionals are or-ed together, so a single one that holds a value fails the check.
  EXPECT_FALSE(message->cta_label || message->cta_url || message->min_version_code ||
               message->max_version_code || message->target_version_code || message->ends_at ||
               message->updated_at);
}

TEST(ParseMessage, IgnoredValues) {
  // Refused as a whole: a value that is no object, an id that is missing, empty or not a string, a
  // kind that is missing or not an exact lower-case match, and a title that is missing or blank,
  // where Unicode spaces count as blank too. An unknown text in display or ctaAction also refuses
  // the message, whereas a number there falls back to the default, as FieldRules shows.
  const char* cases[] = {
      R"([])",
      R"("text")",
      R"({"kind":"news","title":"t"})",
      R"({"id":"","kind":"news","title":"t"})",
      R"({"id":5,"kind":"news","title":"t"})",
      R"({"id":"a","kind":"News","title":"t"})",
      R"({"id":"a","title":"t"})",
      R"({"id":"a","kind":3,"title":"t"})",
      R"({"id":"a","kind":"news","title":"t","display":"popup"})",
      R"({"id":"a","kind":"news","title":"t","ctaAction":"open"})",
      R"({"id":"a","kind":"news","title":"   "})",
      R"({"id":"a","kind":"news","title":"\u3000\u00a0"})",
      R"({"id":"a","kind":"news"})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST(ParseMessage, FieldRules) {
  struct Case {
    std::string extra;
    std::function<void(const Message&)> check;
  };
  // Each row adds its members to a valid news message, so the message must parse whatever the row
  // holds. A link is kept only with the https scheme, in either case and spelled as received. A
  // blank label counts as absent, but one with text keeps its outer spaces.
  const std::vector<Case> cases = {
      {R"("body":7)", [](const Message& m) { EXPECT_EQ(m.body, ""); }},
      {R"("display":"modal")", [](const Message& m) { EXPECT_TRUE(m.modal); }},
      {R"("display":5)", [](const Message& m) { EXPECT_FALSE(m.modal); }},
      {R"("ctaAction":"url")", [](const Message& m) { EXPECT_EQ(m.cta_action, CtaAction::url); }},
      {R"("ctaAction":1)", [](const Message& m) { EXPECT_EQ(m.cta_action, CtaAction::none); }},
      {R"("ctaLabel":"  ")", [](const Message& m) { EXPECT_FALSE(m.cta_label); }},
      {R"("ctaLabel":" Go ")", [](const Message& m) { EXPECT_EQ(m.cta_label, " Go "); }},
      {R"("ctaUrl":"https://example.com/x")",
       [](const Message& m) { EXPECT_EQ(m.cta_url, "https://example.com/x"); }},
      {R"("ctaUrl":"HTTPS://Example.com/")",
       [](const Message& m) { EXPECT_EQ(m.cta_url, "HTTPS://Example.com/"); }},
      {R"("ctaUrl":"http://example.com/")", [](const Message& m) { EXPECT_FALSE(m.cta_url); }},
      {R"x("ctaUrl":"javascript:alert(1)")x", [](const Message& m) { EXPECT_FALSE(m.cta_url); }},
      {R"("ctaUrl":"not a url")", [](const Message& m) { EXPECT_FALSE(m.cta_url); }},
      {R"("ctaUrl":"/relative")", [](const Message& m) { EXPECT_FALSE(m.cta_url); }},
      {R"("dismissible":false)", [](const Message& m) { EXPECT_TRUE(m.dismissible); }},
      {R"("notify":true)", [](const Message& m) { EXPECT_TRUE(m.notify); }},
      {R"("notify":"yes")", [](const Message& m) { EXPECT_FALSE(m.notify); }},
      {R"("minVersionCode":12,"maxVersionCode":-4,"targetVersionCode":9223372036854775807)",
       [](const Message& m) {
         // Negative codes and the largest signed 64-bit value are taken as they stand.
         EXPECT_EQ(m.min_version_code, 12);
         EXPECT_EQ(m.max_version_code, -4);
         EXPECT_EQ(m.target_version_code, INT64_MAX);
       }},
      {R"("minVersionCode":1.5,"maxVersionCode":"7","targetVersionCode":9223372036854775808)",
       [](const Message& m) {
         // A fraction, a quoted number and a value one above the 64-bit maximum leave the field
         // unset, with no rounding, conversion or wrap-around.
         EXPECT_FALSE(m.min_version_code || m.max_version_code || m.target_version_code);
       }},
      {R"("endsAt":"2027-01-15T08:00:00.1239Z","updatedAt":"2027-01-15T10:00:00+02:00")",
       [](const Message& m) {
         // Digits past the millisecond are cut, not rounded: .1239 s gives 123 ms, where rounding
         // would give 124.
         EXPECT_EQ(m.ends_at, kNowMs + 123);
         // 10:00 at offset +02:00 is 08:00 UTC, which is exactly kNowMs.
         EXPECT_EQ(m.updated_at, kNowMs);
       }},
      {R"("endsAt":"1969-12-31T23:59:59.500Z")",
       [](const Message& m) { EXPECT_EQ(m.ends_at, -500); }},
      {R"("endsAt":"tomorrow","updatedAt":1800000000)",
       [](const Message& m) { EXPECT_FALSE(m.ends_at || m.updated_at); }},
  };
  for (const auto& c : cases) {
    // The checks are lambdas that report their own line, so the trace adds which members were
    // being tried.
    SCOPED_TRACE(c.extra);
    auto message = parse(testing::message_text("a", c.extra));
    ASSERT_TRUE(message);
    c.check(*message);
  }
  EXPECT_EQ(parse(R"({"id":"a","kind":"news","title":"  Hi there "})")->title, "Hi there");
  EXPECT_EQ(parse(R"({"id":"a","kind":"news","title":"\u2003Hi\u3000"})")->title, "Hi");
  auto spaced = parse(R"({"id":" a ","kind":"promo","title":"t"})");
  ASSERT_TRUE(spaced);
  // The id keeps its spaces, unlike the title, so " a " and "a" remain two different ids.
  EXPECT_EQ(spaced->id, " a ");
  auto update = parse(R"({"id":"u","kind":"update","title":"t","dismissible":false})");
  ASSERT_TRUE(update);
  // An update may be undismissible; the same member on a news message is ignored in the table
  // above.
  EXPECT_FALSE(update->dismissible);
}

TEST(IsCurrent, Rules) {
  struct Case {
    std::string message;
    std::int64_t now;
    std::int64_t version;
    bool current;
  };
  // The object is left without its closing brace so that a row can append a target version or just
  // close it.
  const std::string update = R"({"id":"u","kind":"update","title":"t","ctaUrl":"https://a.b/")";
  // The end time is exclusive: a message ending at kNowMs is over at kNowMs and current one
  // millisecond earlier. The version bounds are inclusive, so 100 passes both a minimum and a
  // maximum of 100. An update also needs a target above the running version, 101 but not 100, and
  // a usable link; the http link in the last row is dropped by the parser, which leaves the update
  // without one.
  const std::vector<Case> cases = {
      {testing::message_text("a"), kNowMs, 100, true},
      {testing::message_text("a", R"("endsAt":"2027-01-15T08:00:00Z")"), kNowMs, 100, false},
      {testing::message_text("a", R"("endsAt":"2027-01-15T08:00:00Z")"), kNowMs - 1, 100, true},
      {testing::message_text("a", R"("minVersionCode":100)"), kNowMs, 100, true},
      {testing::message_text("a", R"("minVersionCode":101)"), kNowMs, 100, false},
      {testing::message_text("a", R"("maxVersionCode":100)"), kNowMs, 100, true},
      {testing::message_text("a", R"("maxVersionCode":99)"), kNowMs, 100, false},
      {update + R"(,"targetVersionCode":101})", kNowMs, 100, true},
      {update + R"(,"targetVersionCode":100})", kNowMs, 100, false},
      {update + "}", kNowMs, 100, false},
      {R"({"id":"u","kind":"update","title":"t","targetVersionCode":101,"ctaUrl":"http://a/"})",
       kNowMs, 100, false},
  };
  for (const auto& c : cases) {
    auto message = parse(c.message);
    ASSERT_TRUE(message) << c.message;
    EXPECT_EQ(is_current(*message, c.now, c.version), c.current) << c.message;
  }
}

TEST(NowMs, WholeMillisecondsAndBounds) {
  base::VirtualClock clock(testing::kNowSeconds);
  EXPECT_EQ(now_ms(clock), kNowMs);
  // 2500 microseconds are 2.5 ms, and the half is cut, so the result moves by 2.
  clock.advance(std::chrono::microseconds(2500));
  EXPECT_EQ(now_ms(clock), kNowMs + 2);
  // A clock set before 1970 gives 0 instead of a negative time.
  clock.set_unix_seconds(-10);
  EXPECT_EQ(now_ms(clock), 0);
}

TEST(VersionCode, BundleVersionTexts) {
  // The whole text has to be one integer, with an optional single sign and spaces around it.
  // Everything else gives 0, including a number beyond 64 bits; "1.2" is not read as 1.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {" 42 ", 42},
      {"-5", -5},
      {"+7", 7},
      {"1.2", 0},
      {"12a", 0},
      {"", 0},
      {"  ", 0},
      {"+-3", 0},
      {std::nullopt, 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(version_code_of(text), code) << text.value_or("<none>");
  }
}

TEST(RememberId, AddsOnceAndKeepsTheNewest) {
  std::vector<std::string> list = {"a", "b"};
  // With a limit of 2, adding "c" to a, b drops "a" from the front. The result true says that the
  // id was new.
  EXPECT_TRUE(remember_id(list, "c", 2));
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));
  // An id already in the list keeps its place instead of moving to the end, so "b" is still the
  // next to drop out.
  EXPECT_FALSE(remember_id(list, "b", 2));
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));
}

TEST(Uuid, VersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = random_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    // Position 14 holds the version digit and position 19 the variant, whose top bits 10 leave
    // just 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Toasts, EachClickRunsItsActionOnceAndUnknownIdsDoNothing) {
  int first = 0;
  int second = 0;
  // The same texts twice: two notifications, two identifiers.
  toast::notify("Title", "Body", false, [&first] { ++first; });
  // This callback is not clicked anywhere below, so its count must still be 0 at the end.
  toast::notify("Title", "Body", false, [&second] { ++second; });
  auto& table = toast::actions();
  const auto a = table.add([&first] { ++first; });
  const auto b = table.add({});
  EXPECT_NE(a, b);
  toast::on_action(a.c_str(), "click");
  // The first click uses the entry up, so a repeated click for the same identifier finds no action
  // to run.
  toast::on_action(a.c_str(), "click");
  EXPECT_EQ(first, 1);
  toast::on_action(b.c_str(), "click");  // an entry without action
  toast::on_action("00000000-0000-4000-8000-000000000000", "click");
  toast::on_action(nullptr, "click");
  toast::on_action(a.c_str(), nullptr);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace qv::messages
