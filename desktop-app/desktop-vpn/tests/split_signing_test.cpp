/*
 * Checks how the apps a user chose become the rules for split tunnelling. sign_apps brings the
 * stored signatures in line with the chosen paths, and split_rules_text turns the choice and its
 * signatures into JSON, with the team that team_of finds in each requirement. The last tests sign
 * real desktop entries in a temporary folder and compile the resulting requirement, so that the
 * text written on one side is known to be readable on the other.
 */
#include "qv/desktop_vpn/split_signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "qv/netext/code_verifier.hpp"

namespace qv::desktop_vpn::split {
namespace {

using ipc::AppSignature;
using ipc::SplitMode;
using ipc::SplitTunnel;

// The team is what follows the equals sign after leaf[subject.OU], with blanks and leading quotes
// skipped, up to a quote or semicolon. Without an equals sign, or with nothing after it, there is
// no team.
TEST(SplitSigning, TeamOfARequirement) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(identifier "com.x" and certificate leaf[subject.OU] = "ABCDE12345")", "ABCDE12345"},
      {"anchor apple generic and certificate leaf[subject.OU]=XYZ987;", "XYZ987"},
      {R"(certificate leaf[subject.OU] = ""TEAM1")", "TEAM1"},
      {"certificate leaf[subject.OU] XYZ987", std::nullopt},
      {"certificate leaf[subject.OU] = ;", std::nullopt},
      {R"(path "/usr/bin/x" and sha256 "00")", std::nullopt},
  };
  for (const auto& [requirement, team] : cases) {
    EXPECT_EQ(team_of(requirement), team) << requirement;
  }
}

// The four signatures differ in one respect each: kept has a requirement with a team, plain has
// none, stale belongs to an app no longer chosen, and unknown has an empty id. Just the first two
// may reach the rules.
TEST(SplitSigning, RulesFromTheChoice) {
  const AppSignature kept{"/a.desktop", "a.desktop", R"(leaf[subject.OU] = "T1")"};
  const AppSignature plain{"/b.desktop", "b.desktop", std::nullopt};
  const AppSignature stale{"/gone.desktop", "gone.desktop", std::nullopt};
  const AppSignature unknown{"/c.desktop", "", std::nullopt};
  struct Case {
    const char* name;
    SplitTunnel choice;
    std::optional<std::string> rules;
  };
  // The values of a choice are in order: enabled, mode, apps, a list left empty here, domains,
  // ranges and signatures. In the first case the apps are chosen as b, a, c, but the rules list a
  // before b because they follow the signatures. Include mode leaves apps out of the rules, so
  // with apps alone there are no rules.
  const Case cases[] = {
      {"exclude: known apps still chosen, in signature order",
       {true,
        SplitMode::Exclude,
        {"/b.desktop", "/a.desktop", "/c.desktop"},
        {},
        {"x.com"},
        {"10.0.0.0/8"},
        {kept, stale, unknown, plain}},
       R"({"apps":[{"id":"a.desktop","designated_requirement":"leaf[subject.OU] = \"T1\"","team":"T1"},)"
       R"({"id":"b.desktop","designated_requirement":null,"team":null}],"domains":["x.com"],"ranges":["10.0.0.0/8"]})"},
      {"include with one domain",
       {true, SplitMode::Include, {"/a.desktop"}, {}, {"x.com"}, {}, {kept}},
       R"({"apps":[],"domains":["x.com"],"ranges":[]})"},
      {"include with apps only",
       {true, SplitMode::Include, {"/a.desktop"}, {}, {}, {}, {kept}},
       std::nullopt},
      {"off", {false, SplitMode::Exclude, {"/a.desktop"}, {}, {"x.com"}, {}, {kept}}, std::nullopt},
      {"several locations",
       {true, SplitMode::MultiLocation, {}, {}, {"x.com"}, {}, {}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_rules_text(c.choice), c.rules) << c.name;
  }
}

TEST(SplitSigning, SigningKeepsKnownSignaturesAndDropsStaleOnes) {
  int signed_now = 0;
  // Counts its calls, so the test can tell a signature that was reused from one made again with
  // the same content.
  const AppSigner sign = [&](const std::string& path) -> Result<AppSignature, std::string> {
    ++signed_now;
    if (path == "/not-an-app") return unexpected(std::string("no"));
    return AppSignature{path, "new", std::nullopt};
  };
  SplitTunnel choice{true, SplitMode::Exclude, {"/a", "/b"}, {}, {}, {}, {}};
  choice.app_signatures = {{"/a", "old", std::nullopt},
                           {"/a", "later", "req"},
                           {"/b", "", std::nullopt},
                           {"/gone", "g", std::nullopt}};
  auto signed_choice = sign_apps(choice, sign);
  ASSERT_TRUE(signed_choice) << signed_choice.error();
  EXPECT_THAT(signed_choice->app_signatures,
              ::testing::ElementsAre(AppSignature{"/a", "later", "req"},
                                     AppSignature{"/b", "new", std::nullopt}));
  // Just /b needed signing, because its stored id was empty. /a has two stored signatures and the
  // later one is kept, while /gone is dropped for not being chosen.
  EXPECT_EQ(signed_now, 1);
  // All known: nothing is signed again.
  ASSERT_TRUE(sign_apps(*signed_choice, sign));
  EXPECT_EQ(signed_now, 1);

  // One app that cannot be signed fails the whole choice instead of being skipped. The error names
  // its path, not the signer's own message.
  choice.apps = {"/a", "/not-an-app"};
  auto refused = sign_apps(choice, sign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not an app: /not-an-app");
}

class DesktopEntryTest : public ::testing::Test {
 protected:
  DesktopEntryTest() {
    char name[] = "/tmp/qv-entries-XXXXXX";
    folder_ = ::mkdtemp(name);
  }
  ~DesktopEntryTest() override { std::filesystem::remove_all(folder_); }

  // exec goes into the file exactly as given, so quotes and field codes such as %U reach the
  // parser under test.
  std::string entry(const std::string& name, const std::string& exec) {
    const auto path = folder_ / name;
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Test\nExec=" << exec << "\n";
    return path.string();
  }

  std::filesystem::path folder_;
};

TEST_F(DesktopEntryTest, TheEntrysExecutableIsWhatTheProxyChecks) {
  // /bin/sh is a symbolic link on many systems, so the expected path has to be resolved first. A
  // bare name, a path with a field code and a quoted path must all end at this same file, which is
  // the id and the value of the requirement's first clause.
  const auto shell = std::filesystem::canonical("/bin/sh");
  for (const std::string exec : {"sh -c true", "/bin/sh %U", "\"/bin/sh\" --x"}) {
    auto signature = sign_desktop_entry(entry("org.test.Shell.desktop", exec));
    ASSERT_TRUE(signature) << exec << ": " << signature.error();
    EXPECT_EQ(signature->id, shell.native());
    ASSERT_TRUE(signature->designated_requirement);
    auto requirement = netext::compile_requirement(*signature->designated_requirement);
    ASSERT_TRUE(requirement) << requirement.error();
    EXPECT_EQ(requirement->clauses.front().value, shell.native());
  }
}

TEST_F(DesktopEntryTest, WhatIsNotAnAppFails) {
  const auto writable = folder_ / "tool";
  std::ofstream(writable) << "#!/bin/sh\n";
  // Sets the execute bits along with write access for everyone, so a missing execute bit cannot be
  // the reason this program is refused.
  std::filesystem::permissions(writable, std::filesystem::perms::all);
  const std::string paths[] = {
      entry("missing.desktop", "no-such-program-here"),
      entry("writable.desktop", writable.string()),
      entry("empty.desktop", ""),
      (folder_ / "absent.desktop").string(),
      "/bin/sh",
  };
  for (const auto& path : paths) {
    EXPECT_FALSE(sign_desktop_entry(path)) << path;
  }
}

}  // namespace
}  // namespace qv::desktop_vpn::split
