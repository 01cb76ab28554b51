/*
 * Keeps string settings in one JSON file per suite. Each call reads the file afresh, and a change
 * writes the whole object back through a temporary file. Changes to one suite must therefore come
 * one after another.
 */
#include "qv/tunnel_extension/suite_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qv::tunnel_extension {
namespace {

// With no slash and no leading dot, a suite name such as "../x" cannot lead out of the folder.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.size() <= 200 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
         });
}

// A file that is missing, unreadable or not a JSON object counts as empty, so the next change
// writes a new one.
nlohmann::json read_object(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

bool write_object(const std::filesystem::path& file, const nlohmann::json& object) {
  // The folder is made root-only when this makes it.
  const auto folder = file.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Invalid UTF-8 is replaced, since dump() would otherwise throw on it.
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The temporary file lies in the same folder, so the rename stays on one file system and a
  // reader finds either the old content or the new.
  std::string temporary = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    // A short write goes on from where it stopped; zero counts as failure, so the loop cannot
    // spin.
    ok = written > 0;
    if (ok) done += static_cast<std::size_t>(written);
  }
  // The data is flushed before the rename, so that after a crash the name does not point to
  // unwritten content.
  ok = ok && ::fsync(fd) == 0;
  // close() stands first so that it runs even after a failure.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

std::optional<SuiteDefaults> SuiteDefaults::open(std::filesystem::path folder,
                                                 std::string_view suite) {
  if (!plain_file_name(suite)) return std::nullopt;
  return SuiteDefaults(folder / (std::string(suite) + ".json"));
}

std::optional<std::string> SuiteDefaults::stringForKey(std::string_view key) const {
  const auto object = read_object(file_);
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool SuiteDefaults::setString(std::string_view key, std::string_view value) const {
  auto object = read_object(file_);
  object[std::string(key)] = std::string(value);
  return write_object(file_, object);
}

bool SuiteDefaults::removeObjectForKey(std::string_view key) const {
  auto object = read_object(file_);
  // A key that was not there counts as removed, without a write.
  if (object.erase(std::string(key)) == 0) return true;
  return write_object(file_, object);
}

}  // namespace qv::tunnel_extension
