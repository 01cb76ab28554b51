// The machine's code verifier: processes through /proc, executables through the file system,
// packages through dpkg's file lists.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "qv/base/encoding.hpp"
#include "qv/netext/code_verifier.hpp"
#include "qv/netext/process_table.hpp"

namespace qv::netext {
namespace {

// The kernel appends this to the target of /proc/<pid>/exe once the running file has been
// unlinked.
constexpr std::string_view kDeleted = " (deleted)";

// Hashes the file in 64 KiB pieces and gives the digest in hex, or nothing if it can't be opened
// or read.
std::optional<std::string> sha256_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::array<char, 65536> buffer{};
  while (file) {
    file.read(buffer.data(), buffer.size());
    // The last, short read sets the stream's end and fail flags but still delivers bytes, so
    // gcount decides what is hashed, not the stream's state.
    if (file.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), file.gcount());
  }
  // Reaching the end also stops the loop; only bad() marks a real read error, whose partial digest
  // must not be returned.
  if (file.bad()) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::nullopt;
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), size));
}

bool root_owned_unwritable(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder above `path` up to the root is owned by root.
bool in_root_folders(const std::filesystem::path& path) {
  // For /usr/bin/tool this checks /usr/bin, /usr and /. A relative path ends at an empty folder
  // name, where stat fails, so it is refused.
  for (auto folder = path.parent_path();; folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

// Ties a token to an executable path, then checks that the path still names the file being run. A
// pid can be reused, so the start time is compared along with it to recognise the same process.
class SystemCodeVerifier final : public CodeVerifier {
 public:
  explicit SystemCodeVerifier(std::string dpkg_info) : dpkg_info_(std::move(dpkg_info)) {}

  std::optional<GuestCode> guest(const AuditToken& token) override {
    if (process_start_time(token.pid) != token.start_time) return std::nullopt;
    auto executable = process_executable(token.pid);
    // The process may have ended and its pid been taken between the two reads.
    if (!executable || process_start_time(token.pid) != token.start_time) return std::nullopt;
    return GuestCode{token, std::move(*executable)};
  }

  // Runs the cheap path and ownership checks first and hashes only when a requirement is given.
  bool checkValidity(const GuestCode& code, const CodeRequirement* requirement) override {
    if (code.executable.ends_with(kDeleted) || !code.executable.starts_with("/")) return false;
    const std::filesystem::path running = fmt_proc_exe(code.token.pid);
    struct stat image {};
    struct stat named {};
    // stat follows the exe link to the running image, while lstat does not follow a link at the
    // named path, so a symbolic link there fails the regular-file test below.
    if (::stat(running.c_str(), &image) != 0 || ::lstat(code.executable.c_str(), &named) != 0) {
      return false;
    }
    // The path must still name the very file the process runs.
    if (!S_ISREG(named.st_mode) || image.st_dev != named.st_dev || image.st_ino != named.st_ino ||
        !root_owned_unwritable(named)) {
      return false;
    }
    if (!in_root_folders(code.executable)) return false;
    if (!requirement) return true;
    // Read through /proc rather than by path, so the digest is of the running image even if the
    // path is replaced meanwhile.
    auto digest = sha256_of(running);
    if (!digest) return false;
    // Still the same run of the process: the digest is of its image, not another's.
    if (process_start_time(code.token.pid) != code.token.start_time) return false;
    return requirement_holds(*requirement, code.executable, *digest);
  }

  // Gives the name of the package whose file list has a line equal to the executable's path, or
  // nothing. An unreadable folder yields an empty iteration through the error code instead of an
  // exception.
  std::optional<std::string> teamIdentifier(const GuestCode& code) override {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dpkg_info_, error)) {
      const auto& path = entry.path();
      if (path.extension() != ".list") continue;
      std::ifstream list(path);
      std::string line;
      while (std::getline(list, line)) {
        if (line != code.executable) continue;
        std::string package = path.stem().string();
        // Cuts the architecture: "libc6:amd64.list" has the stem "libc6:amd64" and gives "libc6".
        // Without a colon, find gives npos and the whole name stays.
        return package.substr(0, package.find(':'));
      }
    }
    return std::nullopt;
  }

 private:
  static std::filesystem::path fmt_proc_exe(pid_t pid) {
    return std::filesystem::path("/proc") / std::to_string(pid) / "exe";
  }

  std::string dpkg_info_;
};

}  // namespace

// Builds a requirement text that pins an executable's path and present digest, so replacing the
// file with other content calls for a new requirement.
Result<std::string, std::string> executable_requirement(const std::filesystem::path& path) {
  const std::string text = path.native();
  struct stat info {};
  // The path is put between quotes below without escaping, so a quote or backslash in it would
  // change how the text reads.
  if (!path.is_absolute() || text.find_first_of("\"\\") != std::string::npos ||
      ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & S_IXUSR) == 0 || !root_owned_unwritable(info) || !in_root_folders(path)) {
    return unexpected("not a trusted executable: " + text);
  }
  auto digest = sha256_of(path);
  if (!digest) return unexpected("unreadable: " + text);
  std::string requirement = "path \"" + text + "\" and sha256 \"" + *digest + "\"";
  return requirement;
}

std::shared_ptr<CodeVerifier> system_code_verifier(std::string dpkg_info) {
  return std::make_shared<SystemCodeVerifier>(std::move(dpkg_info));
}

}  // namespace qv::netext
