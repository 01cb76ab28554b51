/*
 * Packs an application bundle into a signed gzip tar held in memory and answers the HTTP requests
 * of clients that look for an update. publish() packs, signs and describes the bundle, then stores
 * the update, archive and feed together under the mutex. The readers take the same mutex, so a
 * feed and the archive it describes come from one publication. Until the first publish() succeeds
 * there is no feed to hand out.
 */
#include "qv/local_service/update_publisher.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

namespace fs = std::filesystem;

// Lists the paths first, then writes one entry for each, with the root ahead of its contents.
// Names are rebuilt under `top`: with root "/out/App" and top "App", "/out/App/bin/x" is stored as
// "App/bin/x", so the archive does not reveal where the bundle lay.
Result<void, std::string> add_tree(archive* writer, const fs::path& root, const fs::path& top) {
  std::error_code error;
  std::vector<fs::path> paths{root};
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    paths.push_back(it->path());
  }
  // A failed step also ends the loop, so the error has to be checked here or a partial listing
  // would pass for a full one.
  if (error) return unexpected("reading " + root.string() + ": " + error.message());
  for (const auto& path : paths) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    const auto name = top / path.lexically_relative(root);
    archive_entry_set_pathname(entry.get(), name.lexically_normal().c_str());
    // symlink_status does not follow links, so a link is stored as a link with its own target text
    // rather than as a copy of what it points to.
    const auto status = fs::symlink_status(path);
    std::string content;
    if (fs::is_symlink(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), fs::read_symlink(path).c_str());
    } else if (fs::is_directory(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      content = bytes.str();
      // The size goes into the entry's header, which precedes the data, so the whole content is
      // read before the header is written.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    }
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky.
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(status.permissions()) & 07777);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK)
      return unexpected(std::string("packing: ") + archive_error_string(writer));
    if (!content.empty()) archive_write_data(writer, content.data(), content.size());
  }
  return {};
}

Result<std::string, std::string> pack(const fs::path& bundle) {
  // Declared before the writer so that it outlives it: freeing the writer on an early return can
  // still flush output through the callback into this string.
  std::string bytes;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_open(
      writer.get(), &bytes, nullptr,
      [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  auto added = add_tree(writer.get(), bundle, bundle.filename());
  if (!added) return unexpected(added.error());
  // Closing flushes the last compressed block and the end of the archive into `bytes`; leaving it
  // to the writer's destructor would be too late for the returned value.
  archive_write_close(writer.get());
  return bytes;
}

Result<std::string, std::string> sign(const std::string& key_base64, std::string_view message) {
  auto raw = base::base64_decode(key_base64);
  if (!raw || raw->size() != 32) return unexpected(std::string("the signing key is not 32 bytes"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  std::vector<std::uint8_t> signature(64);
  size_t size = signature.size();
  // Ed25519 hashes internally, so no digest is named and the message is signed in one call instead
  // of piece by piece.
  if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return unexpected(std::string("signing failed"));
  return base::base64_encode(signature);
}

// Compares build numbers as numbers, since as text "9" would sort after "10". If either side does
// not start with a number, stoull throws and the answer is false, so no update is offered.
bool older(const std::string& asked, const std::string& published) {
  try {
    return std::stoull(asked) < std::stoull(published);
  } catch (...) {
    return false;
  }
}

}  // namespace

// The slow work of packing and signing runs before the lock is taken, so requests are still
// answered meanwhile. A failure returns before any member changes and leaves the earlier
// publication in place.
Result<void, std::string> UpdatePublisher::publish(const PublishedUpdate& update) {
  if (!signing_key_) return unexpected(std::string("the service has no release key"));
  auto packed = pack(update.bundle_folder);
  if (!packed) return unexpected(packed.error());
  auto signature = sign(*signing_key_, *packed);
  if (!signature) return unexpected(signature.error());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(packed->data()), packed->size(), digest);
  // Length, hash and signature all cover the compressed archive bytes, and must be taken before
  // the archive is moved into its member. The path in "url" has to match the one answer()
  // compares: build 120 gives "/files/120.tar.gz".
  nlohmann::ordered_json feed{
      {"version", update.version},
      {"build", update.build},
      {"url", "https://" + std::string(kUpdateHost) + "/files/" + update.build + ".tar.gz"},
      {"length", packed->size()},
      {"sha256", base::hex_encode(digest)},
      {"signature", *signature}};
  std::lock_guard lock(mutex_);
  published_ = update;
  archive_ = std::move(*packed);
  feed_ = feed.dump();
  return {};
}

std::optional<std::string> UpdatePublisher::feed() const {
  std::lock_guard lock(mutex_);
  if (!published_) return std::nullopt;
  return feed_;
}

std::string UpdatePublisher::archive() const {
  std::lock_guard lock(mutex_);
  return archive_;
}

// Accepts the bare host or the host with a port. The colon in the prefix keeps out longer names
// that merely begin with the same text.
bool UpdatePublisher::serves(std::string_view host) {
  return host == kUpdateHost || host.starts_with(std::string(kUpdateHost) + ":");
}

// The method is checked before the path, so a POST to an unknown path gets 405, not 404. With
// build 10 published, a client on 9 gets the feed and one on 10 gets 204. Just the current build's
// archive is served: once build 11 replaces 10, "/files/10.tar.gz" gives 404.
UpdateAnswer UpdatePublisher::answer(const std::string& method, const std::string& path,
                                     const std::string& build_asked) const {
  std::lock_guard lock(mutex_);
  if (method != "GET") return {405, R"({"detail":"Method Not Allowed"})", "application/json"};
  if (path == "/api/latest") {
    if (!published_ || !older(build_asked, published_->build)) return {204, "", "text/plain"};
    return {200, feed_, "application/json"};
  }
  if (published_ && path == "/files/" + published_->build + ".tar.gz")
    return {200, archive_, "application/gzip"};
  return {404, R"({"detail":"Not Found"})", "application/json"};
}

}  // namespace qv::local_service
