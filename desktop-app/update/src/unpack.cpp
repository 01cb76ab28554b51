/*
 * Unpacks a tar archive, plain or gzipped, into a folder and checks that the bundle inside is the
 * expected one. Each entry is vetted by name and type before it is written, and the first bad
 * entry ends the unpacking. What was written by then stays on disk for the caller to remove. The
 * bundle check afterwards reads the unpacked Info.plist and compares its identifier and build.
 */
#include "qv/update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv::update {
namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A relative name inside `bundle_name`, without "." or ".." components.
bool inside_bundle(std::string_view name, const std::string& bundle_name) {
  // Comparing whole path components rather than text prefixes matters: for Foo.app,
  // "Foo.app/Contents/x" passes, while "Foo.app2/x", "./Foo.app/x" and "Foo.app/../x" are refused.
  const fs::path path(name);
  if (path.is_absolute() || path.empty()) return false;
  auto part = path.begin();
  if (part->string() != bundle_name) return false;
  for (; part != path.end(); ++part) {
    if (*part == "..") return false;
  }
  return true;
}

// Devices, pipes and sockets are refused. A hard link can carry a regular file's type, so
// unpack_bundle tests for it separately.
bool allowed_type(archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

std::string failure(archive* a, std::string_view what) {
  // libarchive may have no message to give, and building a string from null would be undefined.
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

std::optional<std::string> plist_text(plist_t dictionary, const char* key) {
  // The node still belongs to the dictionary and must not be freed, unlike the string copied out
  // of it below.
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  std::free(value);
  return text;
}

}  // namespace

Result<void, std::string> unpack_bundle(const fs::path& archive_file, const fs::path& into,
                                        const std::string& bundle_name) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), 64 * 1024) != ARCHIVE_OK)
    return unexpected(failure(reader.get(), "opening the archive"));
  Writer writer(archive_write_disk_new(), archive_write_free);
  // Besides restoring times and permissions, the options make libarchive refuse to write through a
  // symlink left by an earlier entry, and refuse ".." in paths.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // Only ARCHIVE_OK goes on, so even a libarchive warning stops the update.
    if (next != ARCHIVE_OK) return unexpected(failure(reader.get(), "reading the archive"));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !inside_bundle(name, bundle_name) || !allowed_type(entry))
      return unexpected("the archive holds an entry outside " + bundle_name + ": " +
                        (name != nullptr ? name : "(no name)"));
    if (archive_entry_hardlink(entry) != nullptr)
      return unexpected(std::string("the archive holds a hard link: ") + name);
    // name points into the entry, so it must not be used once the pathname is replaced. Only the
    // pathname is moved under the target folder; a hard link's target would not be.
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return unexpected(failure(writer.get(), "unpacking"));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return unexpected(failure(reader.get(), "reading the archive"));
      // The offset is passed along because a sparse file's blocks can leave gaps between them.
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return unexpected(failure(writer.get(), "unpacking"));
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return unexpected(failure(writer.get(), "unpacking"));
    any = true;
  }
  // Closing applies directory permissions and times that were held back during unpacking, so it
  // can still fail.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return unexpected(failure(writer.get(), "unpacking"));
  // Without this test an archive with no entries would count as unpacked.
  if (!any) return unexpected(std::string("the archive is empty"));
  return {};
}

Result<BundleInfo, std::string> read_bundle_info(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return unexpected("no Info.plist in " + bundle.string());
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return unexpected(std::string("the Info.plist is not a property list"));
  // Frees the whole tree on every return below; the texts taken from it are copies.
  std::unique_ptr<void, decltype(&plist_free)> held(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT)
    return unexpected(std::string("the Info.plist is not a dictionary"));
  auto identifier = plist_text(root, "CFBundleIdentifier");
  auto build = plist_text(root, "CFBundleVersion");
  if (!identifier || !build)
    return unexpected(std::string("the Info.plist lacks CFBundleIdentifier or CFBundleVersion"));
  // The short version is optional and becomes empty when absent, while the other two are required.
  return BundleInfo{std::move(*identifier), std::move(*build),
                    plist_text(root, "CFBundleShortVersionString").value_or("")};
}

// Both values are compared as exact text, so build "12" does not match "12.0". The short version
// is not compared, as the installer's arguments don't carry it.
Result<void, std::string> check_bundle(const fs::path& bundle, const BundleInfo& expected) {
  auto info = read_bundle_info(bundle);
  if (!info) return unexpected(info.error());
  if (info->identifier != expected.identifier)
    return unexpected("the new bundle's identifier is " + info->identifier + ", expected " +
                      expected.identifier);
  if (info->build != expected.build)
    return unexpected("the new bundle's build is " + info->build + ", expected " + expected.build);
  return {};
}

}  // namespace qv::update
