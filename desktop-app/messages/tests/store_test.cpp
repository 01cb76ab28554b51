// The messages store: what its readers accept, the written form, the load's recovery and
// carry-over, and a store that cannot be read is never saved over.

#include "qv/messages/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "messages_fixture.hpp"
#include "qv/messages/check_in.hpp"
#include "qv/messages/state.hpp"

namespace qv::messages {
namespace {

using testing::MessagesWorld;

// Checks the saved state at two levels: read_state and write_state on plain text, then store::read
// and store::save on real files in a world's own folder. The bytes here are the written form of a
// default state and serve both as reader input and as the expected writer output, so a change to a
// key, its order or a default shows up against them. The file tests prepare the folder by hand,
// call the store and then look at what lies on disk. The last one does its work in a forked child
// under another user and learns the outcome from the exit code.
constexpr std::string_view kDefaultBytes =
    R"({"installId":null,"cached":[],"lastCheckInAt":0,"locale":null,"lastSentLocale":null,)"
    R"("dismissed":[],"snoozed":{},"shown":[],"notified":[],"reported":[],"seenAt":{},)"
    R"("latestReleaseCode":null,"latestReleaseName":null,"inbox":[]})";

// Creates the parent folders first, since opening a stream does not. The stream is a temporary, so
// it is flushed and closed when the statement ends and the store sees the complete text. An
// existing file is replaced.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StateReader, AcceptedStates) {
  // An empty object is a valid state: missing keys take their defaults, and white space around the
  // object is accepted.
  EXPECT_EQ(read_state(std::string_view("{}")), State{});
  EXPECT_EQ(read_state(std::string_view(" {} \n")), State{});
  EXPECT_EQ(read_state(kDefaultBytes), State{});

  // Some keys only, as the 1.x carry-over writes them; an unknown key of any value.
  auto partial = read_state(std::string_view(
      R"({"installId":"id-1","dismissed":["a"],"locale":"fr","extra":{"x":[1,2]},"seenAt":{"b":5}})"));
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ(partial->install_id, "id-1");
  EXPECT_EQ(partial->dismissed, std::vector<std::string>{"a"});
  EXPECT_EQ(partial->locale, "fr");
  EXPECT_EQ(partial->seen_at.at("b"), 5);
  // The unknown key is skipped on reading and not kept, so it is gone from the next written form.
  EXPECT_EQ(write_state(*partial).find("extra"), std::string::npos);
  EXPECT_NE(write_state(*partial).find(R"("installId":"id-1")"), std::string::npos);

  // Null means "no value" for these four members; lastCheckInAt and dismissed refuse it, as the
  // next test shows.
  auto nulls = read_state(std::string_view(
      R"({"installId":null,"locale":null,"latestReleaseCode":null,"latestReleaseName":null})"));
  EXPECT_TRUE(nulls);
}

TEST(StateReader, InvalidStates) {
  // One bad member refuses the whole state; nothing is repaired or left out. Numbers must be plain
  // 64-bit integers, so 1e3 is refused although it equals 1000. A repeated key is refused at the
  // top level, in a map and in an inbox entry alike. An inbox entry needs its read member, and
  // nothing but white space may follow the object.
  const char* cases[] = {
      "",
      "[]",
      R"({"installId":5})",
      R"({"shown":[],"shown":[]})",
      R"({"lastCheckInAt":1.5})",
      R"({"lastCheckInAt":1e3})",
      R"({"lastCheckInAt":9223372036854775808})",
      R"({"lastCheckInAt":null})",
      R"({"dismissed":null})",
      R"({"dismissed":[1]})",
      R"({"snoozed":{"a":"soon"}})",
      R"({"snoozed":{"a":1,"a":2}})",
      R"({"cached":{}})",
      R"({"inbox":[{"message":{},"receivedAt":1}]})",
      R"({"inbox":[{"message":{},"receivedAt":1,"read":true,"read":false}]})",
      R"({} {})",
      R"({} x)",
  };
  for (const char* text : cases) EXPECT_FALSE(read_state(std::string_view(text))) << text;
}

TEST(StateWriter, DefaultGoldenBytesAndSortedMaps) {
  EXPECT_EQ(write_state(State{}), kDefaultBytes);
  State state;
  // Keys sort by byte value, so the capital "B" comes before "a" and "b".
  state.snoozed = {{"b", 2}, {"a", 1}, {"B", 3}};
  // As a double, 1.50 would come back as 1.5 and the 21-digit number would lose digits, so these
  // two show whether the source text of a number is kept.
  state.cached.push_back(testing::message_value("m", R"("n":1.50,"big":123456789012345678901)"));
  state.inbox.push_back({testing::message_value("old"), 7, true});
  state.latest_release_code = -1;
  const auto bytes = write_state(state);
  EXPECT_NE(bytes.find(R"("snoozed":{"B":3,"a":1,"b":2})"), std::string::npos) << bytes;
  // Numbers of the stored messages go back exactly as received.
  EXPECT_NE(bytes.find(R"("n":1.50,"big":123456789012345678901)"), std::string::npos) << bytes;
  // Reading the bytes back also covers the inbox entry and the negative release code, which the
  // text checks above do not look at.
  auto again = read_state(bytes);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, state);
}

TEST(StoreLoad, UnparsableStoresAreMovedAsideAndTheSecondReplacesTheFirst) {
  MessagesWorld world({.service = false});
  write_text(world.store(), R"({"installId":5})");
  auto found = store::read(world.store());
  EXPECT_EQ(found.state, State{});
  // The file could be read and only its content was refused, so it does not count as unread.
  EXPECT_FALSE(found.unread);
  EXPECT_FALSE(std::filesystem::exists(world.store()));
  const auto aside = world.folder() / "messages.json.corrupt";
  EXPECT_EQ(testing::read_text(aside), R"({"installId":5})");

  // An empty file is no valid state either. Its move replaces the earlier copy, so the text set
  // aside before is gone.
  write_text(world.store(), "");
  found = store::read(world.store());
  EXPECT_EQ(found.state, State{});
  EXPECT_EQ(testing::read_text(aside), "");
}

TEST(StoreLoad, AbsentStoreCarriesThe10xStateOverOnce) {
  MessagesWorld world({.service = false});
  const auto appdata = world.folder() / "appdata";
  ::unsetenv("APPDATA");
  EXPECT_EQ(store::read(world.store()).state, State{});

  ::setenv("APPDATA", appdata.c_str(), 1);
  write_text(appdata / "quorvel-vpn" / "config.json",
             R"({"other":1,"appMessages":{"installId":"old-id","cached":[{"id":"x"}],)"
             R"("lastCheckInAt":99,"lastSentLocale":"fr","dismissed":["d"],"locale":"ja"}})");
  // The install id, the locale and the dismissed ids come over. The cached list, the check-in time
  // and the last sent locale start afresh, so 99 becomes 0.
  auto carried = store::read(world.store()).state;
  EXPECT_EQ(carried.install_id, "old-id");
  EXPECT_TRUE(carried.cached.empty());
  EXPECT_EQ(carried.last_check_in_at, 0);
  EXPECT_FALSE(carried.last_sent_locale);
  EXPECT_EQ(carried.locale, "ja");
  EXPECT_EQ(carried.dismissed, std::vector<std::string>{"d"});
  // Reading writes no store file. The store therefore still counts as absent below, and the
  // changed config.json is looked at again.
  EXPECT_FALSE(std::filesystem::exists(world.store()));

  // Not a valid state: nothing carried over.
  write_text(appdata / "quorvel-vpn" / "config.json",
             R"({"appMessages":{"installId":"old-id","inbox":[{"message":{},"read":true}]}})");
  // The inbox entry has no receivedAt, which refuses the whole appMessages value; the good install
  // id beside it is not taken over on its own.
  EXPECT_EQ(store::read(world.store()).state, State{});
  ::unsetenv("APPDATA");
}

TEST(StoreSave, MakesTheFolderAndLogsWhenItCannot) {
  MessagesWorld world({.service = false});
  const auto nested = world.folder() / "a" / "b" / "messages.json";
  State state;
  state.install_id = "x";
  store::save(nested, state);
  EXPECT_EQ(read_state(testing::read_text(nested)).value().install_id, "x");
  // No temporary file may stay behind next to the store after a successful save.
  EXPECT_FALSE(std::filesystem::exists(world.folder() / "a" / "b" / "messages.json.tmp"));

  // A plain file where the folder should be: the save fails and changes nothing.
  write_text(world.folder() / "blocked", "x");
  store::save(world.folder() / "blocked" / "messages.json", state);
  EXPECT_EQ(testing::read_text(world.folder() / "blocked"), "x");
}

// The app cannot read the store (mode 000, as an unprivileged user) although it could replace
// it: a launch check-in creates an install id and the store is still the user's file.
TEST(StoreLoad, AStoreThatCannotBeReadIsNeverSavedOver) {
  // Root is needed to hand the files to another user, and root itself could read a file of mode
  // 000, so the check has to run in a child that gives root up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app as another user";
  MessagesWorld world({.service = false});
  constexpr uid_t kNobody = 65534;
  const std::string kept = R"({"installId":"kept","dismissed":["a","b"],"shown":["c"]})";
  write_text(world.store(), kept);
  // The other user owns the folder and could create or replace files in it. A save would therefore
  // succeed if it were tried, which is what makes an untouched file meaningful.
  ASSERT_EQ(::chown(world.folder().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(world.store().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(world.store().c_str(), 0), 0);

  // After a fork only the calling thread exists in the child, so the world's run time is not
  // usable there and the child builds an io_context, a pool and a host of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. The child
    // leaves through _exit, so neither the destructor of its copy of the world nor the rest of the
    // test run happens twice; codes 10 to 13 tell which step failed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    auto found = store::read(world.store());
    if (!found.unread || found.state != State{}) ::_exit(11);
    asio::io_context io;
    asio::thread_pool blocking(1);
    testing::RecordingHost host;
    base::VirtualClock clock(testing::kNowSeconds);
    auto website = api::WebsiteClient::build("https://127.0.0.1:1", "QuorvelVPN/2.0.4 (macOS)");
    if (!website) ::_exit(12);
    auto executor = io.get_executor();
    auto messages = std::make_shared<Messages>(
        Services{host, executor, blocking,
                 [executor](asio::awaitable<void> task) {
                   asio::co_spawn(executor, std::move(task), asio::detached);
                 },
                 clock, clock},
        world.store(), std::move(*website), Installation{}, found.state, found.unread);
    asio::co_spawn(io, check_in(messages, "launch", true), asio::detached);
    // Returns once the check-in has run out of work; the join then waits for the pool, so blocking
    // work has ended before the exit code is chosen.
    io.run();
    blocking.join();
    // An install id in memory proves that the check-in did change the state, so the unchanged file
    // is not just the result of nothing having happened.
    const bool created =
        messages->with_state([](const State& s) { return s.install_id; }).has_value();
    ::_exit(created ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(::chmod(world.store().c_str(), 0600), 0);
  EXPECT_EQ(testing::read_text(world.store()), kept);
  // A leftover temporary file would mean that a save had at least been started.
  EXPECT_FALSE(std::filesystem::exists(world.folder() / "messages.json.tmp"));
}

}  // namespace
}  // namespace qv::messages
