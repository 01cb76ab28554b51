// The sync's handling of the proxy's replies, against a listener of this program that answers
// what each case needs, and the state folder's JSON files.

#include "qv/native_browser_protection/sync.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "qv/xpc/listener.hpp"

namespace qv::native_browser_protection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The sync tests make real round trips over a socket within one process: the fixture's listener
// records the kind and body of a request and gives back the text last stored with answer(), and
// the test then inspects the state folder. Both ends accept only this executable under the current
// user as their peer. The listener's handler, answer() and last_request() take the same mutex,
// because a request may be handled on another thread. The last test calls the JSON file functions
// directly, without a round trip.
xpc::PeerPolicy this_program() {
  return {.allowed_uid = ::getuid(),
          .programs = {fs::read_symlink("/proc/self/exe")},
          .root_runs_anything = false};
}

class SafariSyncTest : public ::testing::Test {
 protected:
  SafariSyncTest() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char name[] = "/tmp/qv-safari-sync-XXXXXX";
    dir_ = ::mkdtemp(name);
    fs::create_directories(folder());
    auto listener = xpc::Listener::open(
        {.socket_path = dir_ / "run" / "proxy.sock", .callers = this_program()},
        [this](std::uint8_t kind, std::string body, xpc::Listener::Reply reply) {
          std::lock_guard lock(mutex_);
          kinds_.push_back(kind);
          requests_.push_back(std::move(body));
          // An empty optional is passed on as it is; that is the null reply, and also what a test
          // gets before its first answer().
          reply(reply_);
        });
    // A constructor cannot use ASSERT_TRUE, which returns, so the move below has its own check.
    EXPECT_TRUE(listener) << listener.error();
    if (listener) listener_ = std::move(*listener);
  }
  ~SafariSyncTest() override {
    // The handler captures this fixture, so the listener goes before the members it uses and
    // before its socket's folder.
    listener_.reset();
    fs::remove_all(dir_);
  }

  fs::path folder() const { return dir_ / "state"; }
  bool sync_now() {
    return sync(folder(), {.socket = dir_ / "run" / "proxy.sock", .proxy = this_program()});
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it.
  void write(const char* name, const std::string& text) { std::ofstream(folder() / name) << text; }
  std::optional<json> read(const char* name) { return read_json_file(folder(), name); }
  void answer(std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  json last_request() {
    std::lock_guard lock(mutex_);
    // Needs at least one recorded request, since back() on an empty vector is undefined.
    return json::parse(requests_.back());
  }

  fs::path dir_;
  std::mutex mutex_;
  std::optional<std::string> reply_;
  std::vector<std::uint8_t> kinds_;
  std::vector<std::string> requests_;
  std::unique_ptr<xpc::Listener> listener_;
};

TEST_F(SafariSyncTest, TheReplyReplacesTheThreeFiles) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<json> runtime;
    // Not optional, unlike the other two: a reply without servers still leaves a file, holding [].
    json servers;
    std::optional<json> account;
  };
  const json runtime = {{"appliedRev", 2}, {"status", "connected"}, {"heartbeat", 7}};
  const json servers = json::array({{{"id", "de-1"}}});
  const json account = {{"email", "a@example.com"}};
  const Case cases[] = {
      {"everything",
       json({{"runtime", runtime}, {"servers", servers}, {"account", account}}).dump(), runtime,
       servers, account},
      {"without servers", json({{"runtime", runtime}, {"account", account}}).dump(), runtime,
       json::array(), account},
      {"account null",
       json({{"runtime", runtime}, {"servers", servers}, {"account", nullptr}}).dump(), runtime,
       servers, std::nullopt},
      {"nothing", "{}", std::nullopt, json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again for each case, so a missing or null part must remove an existing file.
    // servers.json keeps the previous case's result: [{"id":"de-1"}] has to become [] in the
    // second case.
    write("runtime.json", "{\"old\":1}");
    write("account.json", "{\"old\":1}");
    answer(c.reply);
    ASSERT_TRUE(sync_now());
    EXPECT_EQ(read("runtime.json"), c.runtime);
    EXPECT_EQ(read("servers.json"), c.servers);
    EXPECT_EQ(read("account.json"), c.account);
  }
  // Four cases, one request each, all of kind 1.
  EXPECT_EQ(kinds_, std::vector<std::uint8_t>(4, 1));
}

TEST_F(SafariSyncTest, TheSettingsGoAsTheyAreOrAsAnEmptyObject) {
  answer("{}");
  ASSERT_TRUE(sync_now());
  EXPECT_EQ(last_request(), json({{"settings", json::object()}}));
  write("settings.json", R"({"rev":4,"desired":true,"unknown":[1]})");
  ASSERT_TRUE(sync_now());
  // The inner {1} builds the array [1], as it is no key and value pair.
  EXPECT_EQ(last_request(),
            json({{"settings", {{"rev", 4}, {"desired", true}, {"unknown", {1}}}}}));
}

TEST_F(SafariSyncTest, AnUnusableReplyChangesNothing) {
  // No text, an array, cut-off JSON and a JSON null: valid JSON that is not an object fails like
  // broken text, whereas {} is accepted.
  for (const std::optional<std::string>& reply :
       {std::optional<std::string>(), std::optional<std::string>("[]"),
        std::optional<std::string>("{\"runtime\":"), std::optional<std::string>("null")}) {
    SCOPED_TRACE(reply.value_or("(null reply)"));
    write("runtime.json", "{\"old\":1}");
    answer(reply);
    EXPECT_FALSE(sync_now());
    EXPECT_EQ(read("runtime.json"), json({{"old", 1}}));
    // Never seeded here, so a failed sync must not write even the default [].
    EXPECT_FALSE(fs::exists(folder() / "servers.json"));
  }
}

TEST_F(SafariSyncTest, JsonFilesAreReplacedWholeAndRemovedForNull) {
  ASSERT_TRUE(write_json_file(folder(), "a.json", json({{"k", "v"}})));
  EXPECT_EQ(read("a.json"), json({{"k", "v"}}));
  struct stat info {};
  ASSERT_EQ(::stat((folder() / "a.json").c_str(), &info), 0);
  // The mask drops the file type bits, leaving read and write for owner and group only.
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  // Text that is not UTF-8 cannot be written: the old file stays.
  EXPECT_FALSE(write_json_file(folder(), "a.json", json(std::string("\xff"))));
  EXPECT_EQ(read("a.json"), json({{"k", "v"}}));
  ASSERT_TRUE(write_json_file(folder(), "a.json", json(nullptr)));
  EXPECT_FALSE(fs::exists(folder() / "a.json"));
  // The file is already gone, and removing it again still counts as success.
  EXPECT_TRUE(write_json_file(folder(), "a.json", std::nullopt));
  // A link is never followed.
  write("target.json", "{\"secret\":1}");
  // The target is readable JSON in the same folder, so only the link explains the empty result.
  fs::create_symlink(folder() / "target.json", folder() / "link.json");
  EXPECT_EQ(read("link.json"), std::nullopt);
}

}  // namespace
}  // namespace qv::native_browser_protection
