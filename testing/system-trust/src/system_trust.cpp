#include "qv/system_trust/system_trust.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "qv/base/result.hpp"

namespace qv::system_trust {
namespace {

constexpr const char* kSystemSsl = "/etc/ssl";
constexpr const char* kOpensslConfig = "/etc/ssl/openssl.cnf";
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// Set once /etc/ssl is this process's own: nothing is written there before.
bool isolated = false;

std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// What `ip netns exec` does for a namespace's ssl folder: a mount namespace of this process's
// own, made private first so that no mount reaches the machine, then an empty file system over
// /etc/ssl holding the machine's openssl.cnf and an empty bundle. Only a process with one
// thread may leave its mount namespace. The namespace ends with the process and whatever it
// started, so nothing is left to remove.
Result<void, std::string> isolate() {
  std::ifstream config_file(kOpensslConfig);
  const std::string config(std::istreambuf_iterator<char>(config_file), {});
  if (::unshare(CLONE_NEWNS) != 0) {
    return unexpected(system_error(
        "a mount namespace of its own (root, and before any thread of the test starts)"));
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return unexpected(system_error("making the mount namespace private"));
  }
  if (::mount("qv-system-trust", kSystemSsl, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755") != 0) {
    return unexpected(system_error(fmt::format("mounting a file system over {}", kSystemSsl)));
  }
  std::error_code error;
  std::filesystem::create_directory(std::filesystem::path(kSystemSsl) / "certs", error);
  if (error) return unexpected(fmt::format("making {}/certs: {}", kSystemSsl, error.message()));
  if (!(std::ofstream(kOpensslConfig) << config) || !std::ofstream(kBundle)) {
    return unexpected(fmt::format("writing {}", kSystemSsl));
  }
  isolated = true;
  return {};
}

// The process ends when it cannot have a trust store of its own: GoogleTest would report
// every test as skipped after a failed environment.
class TrustEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto done = isolate(); !done) {
      std::fprintf(stderr, "no system trust store of the test's own: %s\n", done.error().c_str());
      std::exit(EXIT_FAILURE);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

}  // namespace

void trust_only(const std::filesystem::path& ca) {
  ASSERT_TRUE(isolated) << "the test process has no trust store of its own";
  // Written beside the bundle and renamed over it, so that a reader sees one CA or the other.
  const std::string next = std::string(kBundle) + ".next";
  std::error_code error;
  std::filesystem::copy_file(ca, next, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) std::filesystem::rename(next, kBundle, error);
  ASSERT_FALSE(error) << fmt::format("trusting {}: {}", ca.native(), error.message());
}

}  // namespace qv::system_trust
