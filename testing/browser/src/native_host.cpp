/*
 * Prepares a browser profile so that an unpacked extension can talk to a native messaging host.
 * extension_id works out the id Chromium derives from the manifest's key, and install_native_host
 * takes such an id to write two files: a shell wrapper that runs the host's command, and a JSON
 * manifest that points to the wrapper and admits that extension. Failures come back as text, and
 * files written before one are left in place.
 */
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "qv/base/encoding.hpp"
#include "qv/browser/test_browser.hpp"

namespace qv::browser {
namespace {

namespace fs = std::filesystem;

// The name becomes a file name in the profile, so "/" is outside the set, and barring dots at the
// ends also rules out "..".
bool valid_host_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

// `word` as one word of a POSIX shell.
std::string shell_quoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

Result<void> write_owned(const fs::path& path, std::string_view text, fs::perms mode, uid_t uid,
                         gid_t gid) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // A failed open or write shows up here too, since the stream keeps its error state.
    if (!out.flush()) return qv::unexpected(fmt::format("cannot write {}", path.native()));
  }
  std::error_code error;
  // Replaces the whole mode, so the umask in force when the file was created does not matter.
  fs::permissions(path, mode, fs::perm_options::replace, error);
  if (error) return qv::unexpected(fmt::format("{}: {}", path.native(), error.message()));
  if (::chown(path.c_str(), uid, gid) != 0) {
    return qv::unexpected(
        fmt::format("chown {}: {}", path.native(), std::generic_category().message(errno)));
  }
  return {};
}

}  // namespace

Result<std::string> extension_id(const fs::path& folder) {
  const auto manifest_path = folder / "manifest.json";
  std::ifstream in(manifest_path);
  // With exceptions off, a missing or malformed file gives a discarded value, which is no object
  // and ends in the error below.
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("key") || !manifest["key"].is_string()) {
    return qv::unexpected(fmt::format("{} has no \"key\"", manifest_path.native()));
  }
  const auto key = base::base64_decode(manifest["key"].get<std::string>());
  if (!key) return qv::unexpected(fmt::format("{}: the key is not base64", manifest_path.native()));
  // Chromium's id: the first 16 bytes of the key's SHA-256, each hex digit as "a" to "p".
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key->data(), key->size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return qv::unexpected(std::string("SHA-256 failed"));
  }
  std::string id;
  // Sixteen bytes give 32 letters; a byte 0x3f, for example, becomes "dp".
  for (unsigned int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0xf));
  }
  return id;
}

Result<void> install_native_host(const fs::path& profile, const NativeHost& host,
                                 std::string_view extension_id, uid_t uid, gid_t gid) {
  if (!valid_host_name(host.name)) {
    return qv::unexpected(fmt::format("\"{}\" is no native host name", host.name));
  }
  if (host.command.empty()) return qv::unexpected(fmt::format("{} has no command", host.name));
  const fs::path folder = profile / "NativeMessagingHosts";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return qv::unexpected(fmt::format("{}: {}", folder.native(), error.message()));
  // Folders just created belong to this process's user, but the browser runs as `uid` and has to
  // write its profile.
  for (const auto& owned : {profile, folder}) {
    if (::chown(owned.c_str(), uid, gid) != 0) {
      return qv::unexpected(
          fmt::format("chown {}: {}", owned.native(), std::generic_category().message(errno)));
    }
  }
  // A manifest can name a program but no arguments, hence the wrapper. "exec" lets the host take
  // the shell's place on the same stdin and stdout, and "$@" adds Chromium's arguments after the
  // host's own.
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : host.command) script += " " + shell_quoted(word);
  script += " \"$@\"\n";
  const fs::path wrapper = folder / host.name;
  auto written = write_owned(wrapper, script,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                             uid, gid);
  if (!written) return written;
  const nlohmann::json manifest = {
      {"name", host.name},
      {"description", "A native host for tests"},
      {"path", wrapper.native()},
      {"type", "stdio"},
      {"allowed_origins", {fmt::format("chrome-extension://{}/", extension_id)}}};
  // Chromium finds a host by this file name, which must be the host's name plus ".json". It is
  // written last, so it does not point to a wrapper that failed to be written.
  return write_owned(folder / (host.name + ".json"), manifest.dump(2),
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read,
                     uid, gid);
}

}  // namespace qv::browser
