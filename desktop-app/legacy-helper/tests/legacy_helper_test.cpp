/*
 * These tests run the removal of the 1.x kill switch helper against a throwaway folder tree that
 * stands in for the system's root, with small shell scripts in place of launchctl and pkexec. The
 * scripts write their arguments to files beside that tree, so a test sets up what is installed,
 * calls remove_1x_helper, then compares the recorded calls, the captured log lines and what is
 * left on disk. A log capture is created before the call it observes. Cases that need files of
 * other owners or mounts are skipped unless run as root. The last test checks the quoting on its
 * own with a real shell.
 */
#include "qv/legacy_helper/legacy_helper.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "log_lines.hpp"

namespace qv::legacy_helper {
namespace {

namespace fs = std::filesystem;
using qv::desktop_vpn::testing::LogLines;
using namespace from_1x::leftover;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An absolute path as the helper's log lines and script print it; on disk the tests look for it
// below places_.root.
constexpr std::string_view kSplitRules = "/tmp/quorvel_split_tunnel_rules.conf";
constexpr std::string_view kJob = "system/com.bransk.quorvel.direct.killswitch-helper";

// A file that cannot be opened gives an empty string, so a missing record and an empty one look
// the same here.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of its statement, so the script is complete before it can
// be started. An existing script is replaced, which lets a test change a fake's behaviour after
// the constructor has written the default.
void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  fs::permissions(file, fs::perms::owner_all);
}

// A temporary root with /tmp open to all, a recording launchctl that answers `job_loaded`,
// and a recording pkexec that runs `pkexec_body`.
class HelperRemovalTest : public ::testing::Test {
 protected:
  HelperRemovalTest() {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/qv-helper-XXXXXX";
    base_ = ::mkdtemp(name);
    places_.root = base_ / "root";
    fs::create_directories(places_.root / "tmp");
    // Set explicitly because the umask limits the mode that create_directories gives, and the
    // ownership rule depends on this folder being writable by everyone.
    fs::permissions(places_.root / "tmp", fs::perms::all | fs::perms::sticky_bit);
    places_.launchctl = (base_ / "launchctl").string();
    places_.pkexec = (base_ / "pkexec").string();
    // Both calls write to the paths set just above, so they come last. The defaults are a job that
    // is not loaded and a prompt that succeeds without doing anything.
    launchd(false);
    pkexec("exit 0\n");
  }
  ~HelperRemovalTest() override { fs::remove_all(base_); }

  // Calls are appended, one line each, so a test sees how many there were and in which order. The
  // exit status alone carries the answer: 0 for loaded, 113 for not loaded.
  void launchd(bool loaded) {
    write_script(places_.launchctl, "echo \"$@\" >> '" + (base_ / "launchctl.calls").string() +
                                        "'\nexit " + (loaded ? "0" : "113") + "\n");
  }
  // The fake prompt records its arguments, one per line, then runs `body`.
  void pkexec(const std::string& body) {
    // The record is overwritten, so it holds the latest prompt only. ROOT is set ahead of `body`
    // so that it can reach the temporary tree, and the status `body` ends with becomes that of the
    // prompt.
    write_script(places_.pkexec, "printf '%s\\n' \"$@\" > '" + (base_ / "pkexec.args").string() +
                                     "'\nROOT='" + places_.root.string() + "'\n" + body);
  }
  // The leading slash is stripped first, because joining an absolute path would discard the root:
  // "/tmp/x" becomes root/"tmp/x". `owner` serves as both user and group id, and a refused chown
  // fails the test without stopping it.
  fs::path plant(std::string_view path, uid_t owner = 0) {
    const auto file = places_.root / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "rules\n";
    EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
    return file;
  }
  // The constructor never creates this record, so it exists only once the fake prompt has actually
  // run.
  bool prompted() const { return fs::exists(base_ / "pkexec.args"); }
  std::string pkexec_args() const { return read(base_ / "pkexec.args"); }
  std::string launchctl_calls() const { return read(base_ / "launchctl.calls"); }

  fs::path base_;
  Places places_;
};

TEST_F(HelperRemovalTest, NothingInstalledRunsNothingAndLogsNothing) {
  // Folders and anchors alone trigger nothing.
  fs::create_directories(places_.root / "Library/Application Support/Quorvel/HelperStaging");
  LogLines log;
  remove_1x_helper(places_);
  EXPECT_FALSE(prompted());
  EXPECT_THAT(log.lines(), IsEmpty());
  // The job is asked about exactly once, even when no file is found.
  EXPECT_EQ(launchctl_calls(), "print " + std::string(kJob) + "\n");
}

TEST_F(HelperRemovalTest, ARootOwnedRulesFileGivesTheWholeScript) {
  const auto rules = plant(kSplitRules);
  // The fake deletes the one planted file itself and does not run the script it was given, whose
  // commands name absolute paths and would act on the host.
  pkexec("rm \"$ROOT" + std::string(kSplitRules) + "\"\necho removed " + std::string(kSplitRules) +
         "\n");
  LogLines log;
  remove_1x_helper(places_);
  ASSERT_TRUE(prompted());
  const std::string helper = "com.bransk.quorvel.direct.killswitch-helper";
  // One leftover is enough to get the commands for all of them. The job is unloaded before its
  // files go, and HelperStaging is removed before its parent because rmdir takes only empty
  // folders. After ";" the echo runs whatever the command returned; after "&&" only on success,
  // which for rm -f includes a file that was already absent.
  EXPECT_EQ(
      pkexec_args(),
      "/bin/sh\n-c\n"
      "/bin/launchctl bootout 'system/" +
          helper + "' 2>/dev/null; echo unloaded " + helper +
          "\n"
          "/sbin/pfctl -a 'com.apple/250.quorvel.killswitch' -F all 2>/dev/null; echo flushed "
          "com.apple/250.quorvel.killswitch\n"
          "/sbin/pfctl -a 'com.apple/250.quorvel.splittunnel' -F all 2>/dev/null; echo flushed "
          "com.apple/250.quorvel.splittunnel\n"
          "/bin/rm -f '/Library/LaunchDaemons/" +
          helper +
          ".plist' && echo removed "
          "/Library/LaunchDaemons/" +
          helper +
          ".plist\n"
          "/bin/rm -f '/Library/PrivilegedHelperTools/" +
          helper +
          "' && echo removed "
          "/Library/PrivilegedHelperTools/" +
          helper +
          "\n"
          "/bin/rm -f '/private/etc/sudoers.d/quorvel-vpn' && echo removed "
          "/private/etc/sudoers.d/quorvel-vpn\n"
          "/bin/rm -f '/tmp/quorvel_killswitch_rules.conf' && echo removed "
          "/tmp/quorvel_killswitch_rules.conf\n"
          "/bin/rm -f '/tmp/quorvel_split_tunnel_rules.conf' && echo removed "
          "/tmp/quorvel_split_tunnel_rules.conf\n"
          "/bin/rmdir '/Library/Application Support/Quorvel/HelperStaging' 2>/dev/null && echo "
          "removed /Library/Application Support/Quorvel/HelperStaging\n"
          "/bin/rmdir '/Library/Application Support/Quorvel' 2>/dev/null && echo removed "
          "/Library/Application Support/Quorvel\n");
  EXPECT_THAT(
      log.lines(),
      ElementsAre("1.x's kill switch helper is installed: removing it "
                  "(/tmp/quorvel_split_tunnel_rules.conf)",
                  "1.x's kill switch helper removed: /tmp/quorvel_split_tunnel_rules.conf"));
  EXPECT_FALSE(fs::exists(rules));
}

// In a folder anyone may write to, only a regular file of root's counts; elsewhere any entry.
TEST_F(HelperRemovalTest, WhatCountsAsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other owners";
  const auto in_tmp = File{std::string(kSplitRules), true};
  const auto sudoers = File{"/private/etc/sudoers.d/quorvel-vpn", true};
  EXPECT_EQ(is_present(in_tmp, places_), std::nullopt);
  // Any owner other than 0 would do here: the path is right, but the file is not root's.
  plant(kSplitRules, 65534);
  EXPECT_EQ(is_present(in_tmp, places_), std::nullopt);
  fs::remove(places_.root / "tmp/quorvel_split_tunnel_rules.conf");
  // The link itself is judged, not the file it points to.
  fs::create_symlink("/etc/hostname", places_.root / "tmp/quorvel_split_tunnel_rules.conf");
  EXPECT_EQ(is_present(in_tmp, places_), std::nullopt);
  // The link has to go before plant runs, since opening the path for writing would follow it and
  // overwrite the host's /etc/hostname.
  fs::remove(places_.root / "tmp/quorvel_split_tunnel_rules.conf");
  plant(kSplitRules);
  EXPECT_EQ(is_present(in_tmp, places_), std::string(kSplitRules));

  fs::create_directories(places_.root / "private/etc/sudoers.d");
  // The target does not exist, so this passes only if the check looks at the entry without
  // following it.
  fs::create_symlink("missing", places_.root / "private/etc/sudoers.d/quorvel-vpn");
  EXPECT_EQ(is_present(sudoers, places_), sudoers.path);
  // /tmp does exist in the temporary root, yet a folder never counts as a sign of an installation.
  EXPECT_EQ(is_present(Directory{"/tmp", true}, places_), std::nullopt);
  EXPECT_EQ(is_present(PfAnchor{"com.apple/250.quorvel.killswitch"}, places_), std::nullopt);

  // A user's file alone prompts nothing.
  fs::remove(places_.root / "tmp/quorvel_split_tunnel_rules.conf");
  // This link would count as installed and cause a prompt of its own.
  fs::remove(places_.root / "private/etc/sudoers.d/quorvel-vpn");
  plant(kSplitRules, 65534);
  LogLines log;
  remove_1x_helper(places_);
  EXPECT_FALSE(prompted());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(HelperRemovalTest, AFailedPromptLeavesAWarningWithItsError) {
  // This answer stays the same after the prompt, so the second look still finds the job and it is
  // reported as still there.
  launchd(true);
  pkexec("echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
  LogLines log;
  remove_1x_helper(places_);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("1.x's kill switch helper is installed: removing it (" + std::string(kJob) + ")",
                  "1.x's kill switch helper: still there: " + std::string(kJob) +
                      " (not run: Error executing command as another user: Not "
                      "authorized)"));

  // Here the prompt cannot even be started. The text after "pkexec: " comes from the failed start,
  // so only the beginning of the line is compared.
  places_.pkexec = (base_ / "missing").string();
  LogLines again;
  remove_1x_helper(places_);
  ASSERT_EQ(again.lines().size(), 2u);
  EXPECT_THAT(again.lines()[1], ::testing::StartsWith("1.x's kill switch helper: still there: " +
                                                      std::string(kJob) + " (not run: pkexec: "));
}

// The script itself, run by /bin/sh as root in a private mount namespace chrooted into the
// temporary root: the host's /usr under an overlay that adds recording launchctl and pfctl.
TEST_F(HelperRemovalTest, TheScriptRemovesEverythingInAPrivateRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  const auto& root = places_.root;
  // The targets are relative, so after the chroot /bin/sh resolves to usr/bin/sh inside the
  // temporary root.
  for (const char* link : {"bin", "sbin", "lib", "lib64"}) {
    fs::create_symlink(std::string("usr/") + link, root / link);
  }
  fs::create_directories(root / "usr");
  fs::create_directories(root / "dev");
  fs::create_directories(root / "state");
  // An overlay needs its upper and work folders on the same file system, so both are made under
  // base_.
  fs::create_directories(base_ / "upper/bin");
  fs::create_directories(base_ / "upper/sbin");
  fs::create_directories(base_ / "work");
  // Bootout deletes the marker file that the launchctl outside the root tests for, so the job
  // counts as loaded before the script and as gone after it.
  write_script(base_ / "upper/bin/launchctl",
               "echo \"$@\" >> /state/launchctl.calls\n"
               "[ \"$1\" = bootout ] && rm -f /state/loaded\nexit 0\n");
  write_script(base_ / "upper/sbin/pfctl", "echo \"$@\" >> /state/pfctl.calls\n");
  // Outside the root the job is loaded while the state says so.
  write_script(places_.launchctl, "[ -e '" + (root / "state/loaded").string() + "' ]\n");
  std::ofstream(root / "state/loaded") << "";
  const std::string helper = "com.bransk.quorvel.direct.killswitch-helper";
  for (const auto& path :
       {"/Library/LaunchDaemons/" + helper + ".plist", "/Library/PrivilegedHelperTools/" + helper,
        std::string("/private/etc/sudoers.d/quorvel-vpn"),
        std::string("/tmp/quorvel_killswitch_rules.conf"), std::string(kSplitRules)}) {
    plant(path);
  }
  fs::create_directories(root / "Library/Application Support/Quorvel/HelperStaging");
  std::ofstream(root / "Library/Application Support/Quorvel/kept") << "not empty";
  // In the inner sh, $0 is the root and "$@" is the command handed to pkexec. The mounts live in
  // the new namespace and end with it, so the later cleanup of base_ cannot reach the host's /usr
  // or /dev through them. The status is saved right after the substitution, before printf replaces
  // it, and is passed on together with the output.
  pkexec("out=$(unshare -m sh -c 'mount -t overlay overlay -o lowerdir=/usr,upperdir=" +
         (base_ / "upper").string() + ",workdir=" + (base_ / "work").string() +
         " \"$0/usr\" && "
         "mount --bind /dev \"$0/dev\" && exec chroot \"$0\" \"$@\"' \"$ROOT\" \"$@\")\nstatus=$?\n"
         "printf '%s\\n' \"$out\" > '" +
         (base_ / "pkexec.out").string() +
         "'\n"
         "printf '%s\\n' \"$out\"\nexit $status\n");

  LogLines log;
  remove_1x_helper(places_);
  const std::string all =
      std::string(kJob) + ", /Library/LaunchDaemons/" + helper +
      ".plist, /Library/PrivilegedHelperTools/" + helper +
      ", /private/etc/sudoers.d/quorvel-vpn, "
      "/tmp/quorvel_killswitch_rules.conf, /tmp/quorvel_split_tunnel_rules.conf";
  // The last rmdir fails (the folder keeps a file), the re-check finds nothing: the info line.
  EXPECT_THAT(log.lines(),
              ElementsAre("1.x's kill switch helper is installed: removing it (" + all + ")",
                          "1.x's kill switch helper removed: " + all));
  // There is no line for the Quorvel folder itself, because its rmdir failed and the echo after
  // "&&" was skipped.
  EXPECT_EQ(read(base_ / "pkexec.out"),
            "unloaded " + helper +
                "\nflushed com.apple/250.quorvel.killswitch\nflushed "
                "com.apple/250.quorvel.splittunnel\nremoved /Library/LaunchDaemons/" +
                helper + ".plist\nremoved /Library/PrivilegedHelperTools/" + helper +
                "\nremoved /private/etc/sudoers.d/quorvel-vpn\nremoved "
                "/tmp/quorvel_killswitch_rules.conf\nremoved "
                "/tmp/quorvel_split_tunnel_rules.conf\nremoved /Library/Application "
                "Support/Quorvel/HelperStaging\n");
  // The query for the job's state goes to the launchctl outside the root, so bootout is the only
  // call recorded here.
  EXPECT_EQ(read(root / "state/launchctl.calls"), "bootout system/" + helper + "\n");
  EXPECT_EQ(read(root / "state/pfctl.calls"),
            "-a com.apple/250.quorvel.killswitch -F all\n"
            "-a com.apple/250.quorvel.splittunnel -F all\n");
  EXPECT_TRUE(fs::exists(root / "Library/Application Support/Quorvel/kept"));
  EXPECT_FALSE(fs::exists(root / "Library/Application Support/Quorvel/HelperStaging"));
}

// Every text reaches its command as one word, whatever quotes it holds.
TEST(ShellQuote, OneWordForTheShell) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A quote inside the text closes the quoted part, adds an escaped quote and opens a new part:
  // it's becomes 'it', \' and 's'.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  for (const std::string text : {"/tmp/it's here", "'", "a\"b\\c $HOME `x` *", ""}) {
    SCOPED_TRACE(text);
    // The bar shows where each word ends. Unquoted, "a b" would print "a|b|", since printf repeats
    // its format for every argument.
    const std::string script = "printf '%s|' " + shell_quote(text);
    gchar* out = nullptr;
    gint status = 0;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, &out, nullptr, &status, nullptr));
    EXPECT_EQ(std::string(out), text + "|");
    // g_spawn_sync allocates the output and leaves it to the caller to free.
    g_free(out);
  }
}

}  // namespace
}  // namespace qv::legacy_helper
