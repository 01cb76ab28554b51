/*
 * Tests the world that other tests build on: its names, commands, users, links, TUN interfaces and
 * cleanup. Name and command tests run without a world, while the WorldTest fixture creates one per
 * test and skips where worlds are unavailable. The checks look from outside, through ip, stat and
 * kill, so they don't rely on the world's own account of its state. Much of the cleanup rests on
 * names that carry the owner's process id, by which leftovers of dead processes are told from
 * worlds still in use.
 */
#include "qv/world/world.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "../src/names.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world_user.hpp"

namespace qv::world {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lists the whole system's named namespaces, including those of other worlds, so the tests look
// for single names in it and don't compare the full text. It is empty if ip can't be run.
std::string namespaces() {
  return run({"ip", "netns", "list"}).value_or(Output{}).text;
}

// The inode number of the namespace file identifies the namespace. The path goes through
// thread-self because each thread can be in a different network namespace.
ino_t namespace_of_this_thread() {
  struct stat info {};
  ::stat("/proc/thread-self/ns/net", &info);
  return info.st_ino;
}

// The file under /run/netns is a mount of the namespace itself, so its inode equals the one a
// thread inside it sees.
ino_t namespace_inode(const Namespace& ns) {
  struct stat info {};
  ::stat(("/run/netns/" + ns.name()).c_str(), &info);
  return info.st_ino;
}

// Whether `done` holds within 2 s, checked every 10 ms.
template <class Done>
bool eventually_true(Done done) {
  // 200 rounds of 10 ms make the 2 s.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A process id that no process has right now.
pid_t dead_pid() {
  // The shell prints its own id and has ended by the time run returns. stoi stops at the line
  // feed.
  const auto output = run({"sh", "-c", "echo $$"});
  return static_cast<pid_t>(std::stoi(output.value().text));
}

TEST(WorldNames, OwnerPidReadsOnlyTheWorldsForm) {
  EXPECT_EQ(names::owner_pid("qvw-4711-0-machine", "qvw-"), 4711);
  EXPECT_EQ(names::owner_pid("qw4711-3.sock", "qw"), 4711);
  EXPECT_EQ(names::owner_pid("qvw-4711", "qvw-"), std::nullopt);  // no "-" after the pid
  // A signed parse would read -1 here; the form allows digits only.
  EXPECT_EQ(names::owner_pid("qvw--1-0", "qvw-"), std::nullopt);
  EXPECT_EQ(names::owner_pid("qvw-x-0", "qvw-"), std::nullopt);
  EXPECT_EQ(names::owner_pid("other-4711-0", "qvw-"), std::nullopt);
}

TEST(WorldCommands, RunFeedsInputAndReportsStatus) {
  EXPECT_EQ(run({"cat"}, "hello\n").value().text, "hello\n");
  EXPECT_EQ(run({"sh", "-c", "exit 3"}).value().status, 3);
  // Death by a signal is reported as in a shell: SIGTERM is 15, so the status is 143.
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).value().status, 128 + SIGTERM);
  // check turns a non-zero status into an error that carries the error output, while run hands the
  // status back and fails when the program can't be started.
  const auto failed = check({"sh", "-c", "echo oops >&2; exit 1"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("oops"));
  EXPECT_FALSE(run({"qv-no-such-program"}).has_value());
  // A child that stops reading its input gives no SIGPIPE to the test.
  EXPECT_EQ(run({"true"}, std::string(1 << 20, 'x')).value().status, 0);
}

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = unavailable()) GTEST_SKIP() << *reason;
    auto world = World::create();
    ASSERT_TRUE(world.has_value()) << world.error();
    world_ = std::move(*world);
  }

  Namespace& add(std::string_view role) {
    auto ns = world_->add_namespace(role);
    EXPECT_TRUE(ns.has_value()) << ns.error();
    return **ns;
  }

  std::unique_ptr<World> world_;
};

TEST_F(WorldTest, AUserRunsWithItsOwnIdsAndHomeAndAConversationFollowsItsLines) {
  // The two ids differ so that a mix-up of user and group would show.
  auto user = make_user(*world_, 4242, 4243);
  ASSERT_TRUE(user.has_value()) << user.error();
  struct stat home {};
  ASSERT_EQ(::stat(user->home.c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, 4242u);
  // The mask strips the file type bits, leaving the permissions: access for the owner alone.
  EXPECT_EQ(home.st_mode & 0777, 0700u);
  // id -G lists all groups, so the single 4243 also shows that none of the test process's own
  // groups were passed on.
  auto ids = run(user->command({"sh", "-c", "echo $(id -u) $(id -g) $(id -G) $HOME"}));
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(ids->text, fmt::format("4242 4243 4243 {}\n", user->home.native()));

  auto talk = Conversation::start({"cat"}, world_->directory() / "cat.log");
  ASSERT_TRUE(talk.has_value()) << talk.error();
  ASSERT_TRUE((*talk)->send("one"));
  ASSERT_TRUE((*talk)->send("two"));
  const auto second = (*talk)->wait_for([](std::string_view line) { return line == "two"; },
                                        std::chrono::seconds(10));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, 1u);
  (*talk)->close_input();
  // cat ends with status 0 once its input is closed.
  EXPECT_EQ((*talk)->wait_for_exit(std::chrono::seconds(10)), 0);
  EXPECT_THAT((*talk)->lines(), ::testing::ElementsAre("one", "two"));
}

TEST_F(WorldTest, TeardownRemovesNamespacesFolderAndProcesses) {
  auto& machine = add("machine");
  auto process = machine.spawn({"sleep", "1000"});
  ASSERT_TRUE(process.has_value()) << process.error();
  // Process id, name and folder are copied now, because `machine` refers into the world that is
  // about to be destroyed.
  const auto pid = (*process)->pid();
  const auto name = machine.name();
  const auto folder = world_->directory();
  EXPECT_THAT(namespaces(), HasSubstr(name));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  world_.reset();

  EXPECT_THAT(namespaces(), Not(HasSubstr(name)));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH also rules out a
  // zombie, so teardown must have reaped the child.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(WorldTest, NamesAreUniqueAndCarryThePid) {
  // A second world in the same process has the same pid, so another part of the name must tell the
  // two apart.
  auto other = World::create();
  ASSERT_TRUE(other.has_value());
  auto& a = add("machine");
  auto b = (*other)->add_namespace("machine");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a.name(), (*b)->name());
  EXPECT_EQ(names::owner_pid(a.name(), names::kPrefix), ::getpid());
  EXPECT_NE(world_->unique_interface_name(), world_->unique_interface_name());
  // Linux allows 15 characters in an interface name, plus the closing null.
  EXPECT_LE(world_->unique_interface_name().size(), 15u);
  EXPECT_FALSE(world_->add_namespace("bad role").has_value());
}

TEST_F(WorldTest, LinkJoinsOnlyTheWorldsOwnNamespaces) {
  auto& machine = add("machine");
  auto& internet = add("internet");
  ASSERT_TRUE(world_->link(machine, "198.18.0.2/24", internet, "198.18.0.1/24").has_value());

  const auto ping = machine.run({"ping", "-c", "1", "-W", "2", "198.18.0.1"});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->status, 0) << ping->text;

  // Nothing but loopback and the veth end: no way out to a real network. (ip may also write
  // complaints about namespaces that other tests are deleting meanwhile.)
  const auto links = machine.check({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links.has_value());
  std::istringstream lines(*links);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    // Skips lines that don't begin with an interface number. The colon test comes first, so
    // line[0] is never read from an empty line.
    if (colon == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    // In "2: to-internet@if3: ..." the colon is at 1 and the @ at 14, so 11 characters from
    // position 3 give "to-internet".
    names.push_back(line.substr(colon + 2, line.find_first_of(":@", colon + 2) - colon - 2));
  }
  EXPECT_THAT(names, ::testing::ElementsAre("lo", "to-internet")) << *links;
  const auto routes = machine.check({"ip", "route", "show", "default"});
  // The fallback text makes a failed command fail the check too, instead of passing as an empty
  // route list.
  EXPECT_EQ(routes.value_or("error"), "");
}

TEST_F(WorldTest, EnteredThreadReturnsToItsNamespace) {
  auto& machine = add("machine");
  const auto before = namespace_of_this_thread();
  // These promises fix the order: the older thread starts before the entry and looks at its
  // namespace only after it.
  std::promise<void> entered_now;
  std::promise<ino_t> other;
  std::thread older([&] {
    entered_now.get_future().wait();
    other.set_value(namespace_of_this_thread());
  });
  {
    auto entered = machine.enter();
    ASSERT_TRUE(entered.has_value()) << entered.error();
    EXPECT_EQ(namespace_of_this_thread(), namespace_inode(machine));
    // A thread that was running before is not moved.
    entered_now.set_value();
    // Waits for the older thread's answer while `entered` is still in force; leaving the block
    // ends the entry.
    EXPECT_EQ(other.get_future().get(), before);
  }
  older.join();
  EXPECT_EQ(namespace_of_this_thread(), before);
}

TEST_F(WorldTest, OnlyAnIsolatedProcessNamespaceIsAdopted) {
  ASSERT_FALSE(process_network_isolated());  // this test program does not isolate itself
  const auto adopted = world_->adopt_process_namespace("machine");
  ASSERT_FALSE(adopted.has_value());
  EXPECT_THAT(adopted.error(), HasSubstr("isolate_process_network"));
}

TEST_F(WorldTest, TunInterfaceLivesInItsNamespaceWhileOpen) {
  auto& machine = add("machine");
  {
    auto tun = machine.open_tun("qvtun0");
    ASSERT_TRUE(tun.has_value()) << tun.error();
    EXPECT_TRUE(machine.check({"ip", "link", "show", "qvtun0"}).has_value());
    // run works in the test's own namespace, where ip finds no such interface and exits with 1.
    EXPECT_EQ(run({"ip", "link", "show", "qvtun0"}).value().status, 1);  // not here
  }
  // Closing the descriptor at the end of the block removed the interface.
  EXPECT_FALSE(machine.check({"ip", "link", "show", "qvtun0"}).has_value());
}

TEST_F(WorldTest, LeftoversOfDeadProcessesAreRemoved) {
  const auto gone = dead_pid();
  ASSERT_FALSE(names::alive(gone));
  // Built by hand in the form a world uses, with the dead pid as owner, so the cleanup takes it
  // for an abandoned one.
  const auto name = fmt::format("qvw-{}-0-machine", gone);
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("qvw-{}-0", gone);
  ASSERT_TRUE(check({"ip", "netns", "add", name}).has_value());
  std::filesystem::create_directory(folder);
  auto survivor = Process::spawn({"ip", "netns", "exec", name, "sleep", "1000"},
                                 world_->directory() / "survivor.log");
  ASSERT_TRUE(survivor.has_value()) << survivor.error();
  // Waits until the process is really inside the namespace; otherwise the cleanup could run before
  // there is anything to find there.
  ASSERT_TRUE(eventually_true([&] {
    return run({"ip", "netns", "pids", name}).value_or(Output{}).text != "";
  }));
  auto& mine = add("machine");  // alive: stays

  names::remove_leftovers(false);

  EXPECT_THAT(namespaces(), Not(HasSubstr(name)));
  // Polled, because the end of the process may show a moment after the cleanup returns.
  EXPECT_TRUE(eventually_true([&] { return !(*survivor)->running(); }));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_THAT(namespaces(), HasSubstr(mine.name()));
}

}  // namespace
}  // namespace qv::world
