/*
 * Drives a store over a real temporary folder and checks both what its readers return and what
 * lands on disk. Readers never report an error here: a file that is absent or does not decode
 * gives a default record, an empty list or no value, while writers tell of failure through their
 * result. Settings go through updateSettings, which reads, applies the change, raises rev and
 * writes, or through replaceSettings, which stores the record as given. The fixture's store takes
 * its time from a virtual clock, so heartbeats can be compared exactly.
 */
#include "qv/browser_core/shared_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"
#include "virtual_clock.hpp"

namespace qv::browser_core {
namespace {

using testing::put;
using testing::slurp;
using testing::TempFolder;

constexpr Millis kNow = 1'700'000'000'000.0;

Server server(const std::string& id) {
  Server s;
  s.id = id;
  s.country = "Germany";
  s.city = "Berlin";
  s.code = "DE";
  s.host = id + ".exit.test";
  s.port = 443;
  s.available = true;
  s.probeUrl = "https://" + s.host + "/probe";
  return s;
}

// The order of the members matters: the store is built from the folder's path and the clock, so
// both are declared before it and outlive it.
class SharedStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) const { return folder_.path() / "state" / name; }

  TempFolder folder_;
  base::VirtualClock clock_{1'700'000'000};
  SharedStore store_{folder_.path() / "state", clock_};
};

TEST_F(SharedStoreTest, EmptyFolderGivesEveryFallback) {
  EXPECT_TRUE(std::filesystem::is_directory(store_.directory()));
  EXPECT_EQ(store_.settings(), SharedSettings{});
  EXPECT_EQ(store_.runtime(), std::nullopt);
  EXPECT_TRUE(store_.servers().empty());
  EXPECT_EQ(store_.account(), std::nullopt);
  EXPECT_EQ(store_.extensionSeen(), std::nullopt);
  EXPECT_FALSE(store_.isProviderRunning(kNow));
  EXPECT_EQ(store_.snapshot(), ProviderSnapshot{});
}

// Each reader, over files that are absent, unreadable or that do not decode.
TEST_F(SharedStoreTest, FallbackTable) {
  // This text decodes, so the link case below would return a runtime if the store followed the
  // link.
  const std::string valid_runtime = R"({"appliedRev":1,"status":"connected","heartbeat":1})";
  // The letters alone are 1,048,576 bytes, exactly 1 MiB, so the JSON around them takes the file
  // over that size. The text is otherwise well formed.
  const std::string huge_settings =
      R"({"rev":3,"selected":")" + std::string(1 << 20, 'a') + R"("})";
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  auto content = [](std::string text) {
    return [text](const std::filesystem::path& p) { put(p, text); };
  };
  // The folder, pipe and link cases concern the kind of file and not its content. A plain blocking
  // open of a pipe that has no writer would hang the test instead of failing it.
  const std::vector<Case> cases = {
      {"settings: not JSON", "settings.json", content("{")},
      {"settings: rev as text", "settings.json", content(R"({"rev":"5"})")},
      {"settings: over 1 MiB", "settings.json", content(huge_settings)},
      {"settings: a folder", "settings.json",
       [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"runtime: no heartbeat", "runtime.json",
       content(R"({"appliedRev":1,"status":"connected"})")},
      {"runtime: status Connected", "runtime.json",
       content(R"({"appliedRev":1,"status":"Connected","heartbeat":1})")},
      {"runtime: a pipe", "runtime.json",
       [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0660); }},
      {"runtime: a link to a valid file", "runtime.json",
       [&](const std::filesystem::path& p) {
         put(p.string() + ".real", valid_runtime);
         std::filesystem::create_symlink(p.string() + ".real", p);
       }},
      {"servers: one without available", "servers.json",
       content("[" + encode(server("a")) +
               R"(,{"id":"b","country":"c","city":"t","code":"X",)"
               R"("host":"h","port":1,"probeUrl":"https://h/"}])")},
      {"servers: an object", "servers.json", content("{}")},
      {"account: no plan", "account.json", content(R"({"email":"a@b.test"})")},
      {"extension: at as text", "extension.json", content(R"({"at":"1"})")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(file(c.name));
    // remove_all on a link removes the link and leaves its target, so the target needs a removal
    // of its own.
    std::filesystem::remove_all(file(c.name).string() + ".real");
    c.plant(file(c.name));
    // Only one file is planted at a time and the others are absent, so every reader must give its
    // fallback in every case.
    EXPECT_EQ(store_.settings(), SharedSettings{}) << c.what;
    EXPECT_EQ(store_.runtime(), std::nullopt) << c.what;
    EXPECT_FALSE(store_.isProviderRunning(kNow)) << c.what;
    // One bad element costs the whole list: server("a") would decode by itself, yet it is not
    // returned either.
    EXPECT_TRUE(store_.servers().empty()) << c.what;
    EXPECT_EQ(store_.account(), std::nullopt) << c.what;
    EXPECT_EQ(store_.extensionSeen(), std::nullopt) << c.what;
    std::filesystem::remove_all(file(c.name));
    std::filesystem::remove_all(file(c.name).string() + ".real");
  }
}

TEST_F(SharedStoreTest, SettingsReadKeepsWhatIsPresent) {
  put(file("settings.json"), R"({"rev":5,"desired":true})");
  SharedSettings expected;
  expected.rev = 5;
  expected.desired = true;
  // Members missing from the text take their defaults here, whereas a runtime file without its
  // heartbeat is dropped as a whole.
  EXPECT_EQ(store_.settings(), expected);
}

TEST_F(SharedStoreTest, UpdateSettingsLocksChangesAndRaisesRev) {
  auto first = store_.updateSettings([](SharedSettings& s) -> Expected<void> {
    s.desired = true;
    return {};
  });
  ASSERT_TRUE(first) << first.error().message();
  // There was no file, so the change was applied to a default record and rev went from 0 to 1.
  EXPECT_EQ(first->rev, 1);
  EXPECT_EQ(store_.settings(), *first);
  struct stat info {};
  ASSERT_EQ(::stat(file(".settings.lock").c_str(), &info), 0);
  // The mask 07777 takes in the set-ID and sticky bits, so the mode must be exactly read and write
  // for owner and group, with nothing for others.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat(file("settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);

  // A change that sets rev itself is still raised by one.
  auto tenth = store_.updateSettings([](SharedSettings& s) -> Expected<void> {
    s.rev = 10;
    return {};
  });
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->rev, 11);

  // A failing change writes nothing and passes its error on.
  const std::string before = slurp(file("settings.json"));
  auto failed = store_.updateSettings([](SharedSettings& s) -> Expected<void> {
    // The record is altered before the error is returned, so the byte comparison below also shows
    // that a half-made change is dropped.
    s.desired = false;
    return unexpected(QVError("Use at most 30 site exclusions."));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Use at most 30 site exclusions.");
  EXPECT_EQ(slurp(file("settings.json")), before);

  // An unreadable file is replaced by the default record with the change and rev 1.
  put(file("settings.json"), R"({"rev":"9","desired":true})");
  auto fresh = store_.updateSettings([](SharedSettings&) -> Expected<void> { return {}; });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->rev, 1);
  // Nothing is salvaged from a text that does not decode: its desired was true, but the new record
  // starts from the default.
  EXPECT_FALSE(fresh->desired);
}

TEST_F(SharedStoreTest, ReplaceSettingsKeepsTheGivenRev) {
  SharedSettings nine;
  nine.rev = 9;
  ASSERT_TRUE(store_.replaceSettings(nine));
  SharedSettings three;
  three.rev = 3;
  three.selected = "de-1";
  // A step back from 9 to 3 is accepted: unlike updateSettings, this call neither raises rev nor
  // requires it to grow.
  ASSERT_TRUE(store_.replaceSettings(three));
  EXPECT_EQ(store_.settings(), three);
  const std::string written = slurp(file("settings.json"));
  // An optional member without a value is left out of the file, while the counter below is written
  // even at 0.
  EXPECT_EQ(written.find("safariProbe"), std::string::npos);
  EXPECT_NE(written.find(R"("pairCancelSeq":0)"), std::string::npos);
}

TEST_F(SharedStoreTest, ConcurrentEditsInOneProcessAllSurvive) {
  constexpr int kThreads = 4;
  constexpr int kEdits = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const SharedStore own(store_.directory());  // its own store and lock descriptor
      for (int i = 0; i < kEdits; ++i) {
        (void)own.updateSettings([&](SharedSettings& s) -> Expected<void> {
          s.preferences.favorites.push_back(std::to_string(t) + "-" + std::to_string(i));
          return {};
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const SharedSettings end = store_.settings();
  // 4 threads with 25 edits each make 100. The results of the single edits are discarded above, so
  // both a failed edit and one overwritten by another thread would show here as a smaller count.
  EXPECT_EQ(end.rev, kThreads * kEdits);
  EXPECT_EQ(end.preferences.favorites.size(), static_cast<std::size_t>(kThreads * kEdits));
}

TEST_F(SharedStoreTest, RuntimeHeartbeatAndLiveness) {
  RuntimeState state;
  state.appliedRev = 2;
  ASSERT_TRUE(store_.writeRuntime(state));
  EXPECT_EQ(state.heartbeat, 0) << "the caller's record keeps its heartbeat";
  const Millis now = clock_.unix_millis();
  ASSERT_TRUE(store_.runtime());
  // writeRuntime stamps the written copy with the store's clock; the heartbeat in the record
  // passed in is not used.
  EXPECT_EQ(store_.runtime()->heartbeat, now);
  struct Case {
    Millis at;
    bool running;
  };
  // The limit of 90,000 ms is exclusive: an age of 89,999.5 still counts as running and 90,000
  // does not. The last case lies 1 ms before the heartbeat and counts as running, so a clock that
  // is slightly behind does not make the provider look stopped.
  for (const auto& c : std::vector<Case>{
           {now + 89'999, true}, {now + 89'999.5, true}, {now + 90'000, false}, {now - 1, true}}) {
    EXPECT_EQ(store_.isProviderRunning(c.at), c.running) << c.at - now;
  }
}

TEST_F(SharedStoreTest, WritersAndMirror) {
  const Account account{.name = {}, .email = "a@b.test", .plan = "plus", .lab = {}};
  EXPECT_TRUE(store_.writeAccount(std::nullopt)) << "removing what is not there succeeds";
  ASSERT_TRUE(store_.writeAccount(account));
  ASSERT_TRUE(store_.writeServers({server("a"), server("b")}));
  store_.noteExtensionSeen(kNow + 0.25);
  // A quarter has an exact binary form at this magnitude, so plain equality is enough to show that
  // the fraction of a millisecond is kept.
  EXPECT_EQ(store_.extensionSeen(), kNow + 0.25);

  ProviderSnapshot snapshot;
  snapshot.runtime = RuntimeState{};
  snapshot.runtime->heartbeat = 1234.5;
  snapshot.servers = {server("c")};
  // The snapshot has no account, so mirror must remove the account.json written above. It must
  // also keep the heartbeat 1234.5, where writeRuntime would put the current time.
  ASSERT_TRUE(store_.mirror(snapshot));
  EXPECT_EQ(store_.snapshot(), snapshot) << "runtime as received, account removed";

  ASSERT_TRUE(store_.mirror(ProviderSnapshot{}));
  EXPECT_FALSE(std::filesystem::exists(file("runtime.json")));
  EXPECT_FALSE(std::filesystem::exists(file("account.json")));
  EXPECT_TRUE(store_.servers().empty());
}

TEST_F(SharedStoreTest, WritesThatCannotBeReadBackAreRefused) {
  RuntimeState state;
  // JSON has no way to write infinity, so this record could not be read back.
  state.latencyMs = std::numeric_limits<double>::infinity();
  // A good file has to be there first, so that the comparison below can show that a refused write
  // leaves the previous content in place.
  ASSERT_TRUE(store_.writeRuntime(RuntimeState{}));
  const std::string before = slurp(file("runtime.json"));
  EXPECT_FALSE(store_.writeRuntime(state));
  EXPECT_EQ(slurp(file("runtime.json")), before);

  Server big = server("a");
  // The city alone is 1 MiB, so the list would exceed the size at which FallbackTable shows a file
  // being ignored. Refusing it on writing avoids a file that readers would treat as empty.
  big.city = std::string(1 << 20, 'x');
  EXPECT_FALSE(store_.writeServers({big}));
  EXPECT_FALSE(std::filesystem::exists(file("servers.json")));
}

TEST(SharedStore, MissingFolderFailsWritesAndFallsBackOnReads) {
  TempFolder folder;
  // An ordinary file stands where the parent folder should be, so "state" cannot be made below it.
  // Unlike a folder without write permission, this also stops root.
  put(folder.path() / "file", "");
  const SharedStore store(folder.path() / "file" / "state");
  EXPECT_EQ(store.settings(), SharedSettings{});
  auto edit = store.updateSettings([](SharedSettings&) -> Expected<void> { return {}; });
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(), "Unable to open shared settings.");
  EXPECT_FALSE(store.writeServers({}));
  store.noteExtensionSeen(kNow);  // dropped, no failure
}

}  // namespace
}  // namespace qv::browser_core
