/*
 * Keeps a sign-in token, one device key and a set of lease keys, each filed under its nonce,
 * together in one JSON file. Nothing is cached: an operation takes `lock_`, reads the whole file
 * into `Contents`, and a change writes the whole record back, so the entries it did not touch are
 * carried over. Keys are made the first time they are asked for and handed out only once they are
 * saved. Secrets pass through wiping buffers, and the parsed document and the read chunk are wiped
 * by hand.
 */
#include "qv/browser_core/browser_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "qv/base/encoding.hpp"
#include "qv/base/log.hpp"
#include "qv/base/private_folder.hpp"
#include "qv/base/replace_file.hpp"
#include "qv/base/unique_fd.hpp"

namespace qv::browser_core {

struct BrowserIdentity::StoredKey {
  ProofKey::Kind kind = ProofKey::Kind::software;
  base::SecureBuffer data;
};

// The decoded file. A default-constructed value stands both for a file that does not exist yet and
// for one that cannot be used.
struct BrowserIdentity::Contents {
  std::optional<base::SecureString> token;
  std::optional<StoredKey> deviceKey;
  std::map<std::string, StoredKey> leaseKeys;
};

namespace {

QVError save_failed() {
  return QVError("Unable to save the browser protection identity.");
}

// Wipes every string of a parsed document before it is freed: they held keys and a token.
void wipe_strings(nlohmann::json& value) {
  // Numbers, booleans, null and the discarded value of a failed parse match neither branch and are
  // left alone. Iterating an object visits its values, not its member names.
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    base::wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// Must be declared after the document it refers to: destructors run in reverse order, so the
// strings are wiped while the document still exists, on every return path.
struct WipeDocument {
  nlohmann::json& document;
  ~WipeDocument() { wipe_strings(document); }
};

// The text of a file read whole; none when it cannot be read.
std::optional<base::SecureString> read_file(const std::filesystem::path& file) {
  auto opened = base::open_private_file(file);
  if (!opened || !*opened) return std::nullopt;
  base::UniqueFd fd(**opened);
  base::SecureString text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    // A read interrupted by a signal has consumed nothing, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      base::wipe(chunk, sizeof chunk);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(std::string_view(chunk, static_cast<std::size_t>(got)));
  }
  // The stack buffer still holds the last bytes read, so it is wiped here as well as on the error
  // path.
  base::wipe(chunk, sizeof chunk);
  return text;
}

// Appends `text` as a JSON string.
void append_json_string(base::SecureString& out, std::string_view text) {
  out.append("\"");
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xf], hex[c & 0xf]};
          out.append(std::string_view(escaped, sizeof escaped));
        } else {
          out.append(std::string_view(&c, 1));
        }
    }
  }
  out.append("\"");
}

}  // namespace

BrowserIdentity::BrowserIdentity(std::filesystem::path file, bool preferEnclave)
    : file_(std::move(file)), preferEnclave_(preferEnclave) {}

// Null when the folder cannot be prepared, so the caller must check the result before using it.
std::shared_ptr<BrowserIdentity> BrowserIdentity::inOwnContainer(
    const std::filesystem::path& folder) {
  if (auto prepared = base::prepare_private_folder(folder, 0700); !prepared) {
    base::log::error("com.hollin.quorvel.safari.proxy", "identity folder refused: {}",
                     prepared.error());
    return nullptr;
  }
  return std::make_shared<BrowserIdentity>(folder / "identity.json", true);
}

namespace {

template <class Key>
std::optional<Key> stored_key(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  const auto data = value.find("data");
  if (kind == value.end() || data == value.end() || !kind->is_string() || !data->is_string()) {
    return std::nullopt;
  }
  auto parsed_kind = proof_key_kind_from_text(kind->get_ref<const std::string&>());
  auto bytes = base::base64_decode_secret(data->get_ref<const std::string&>());
  if (!parsed_kind || !bytes) return std::nullopt;
  // Positional initialisation: `Key` must declare its kind first and its data second.
  return Key{*parsed_kind, std::move(*bytes)};
}

}  // namespace

// All or nothing: one malformed entry makes the whole file read as empty, never as a partial
// record. Takes no lock itself; callers hold `lock_`.
BrowserIdentity::Contents BrowserIdentity::read() const {
  auto text = read_file(file_);
  if (!text) return {};
  // With exceptions turned off, bad JSON gives a discarded value, which the object check below
  // rejects.
  nlohmann::json document = nlohmann::json::parse(text->view(), nullptr, false);
  WipeDocument wiper{document};
  if (!document.is_object()) return {};
  Contents contents;
  const auto leases = document.find("leaseKeys");
  // `write` puts "leaseKeys" in every file, even when empty, so a document without it is not
  // accepted.
  if (leases == document.end() || !leases->is_object()) return {};
  for (const auto& [nonce, value] : leases->items()) {
    auto key = stored_key<StoredKey>(value);
    if (!key) return {};
    contents.leaseKeys.emplace(nonce, std::move(*key));
  }
  if (const auto token = document.find("token"); token != document.end() && !token->is_null()) {
    if (!token->is_string()) return {};
    contents.token = base::SecureString(token->get_ref<const std::string&>());
  }
  if (const auto device = document.find("deviceKey");
      device != document.end() && !device->is_null()) {
    auto key = stored_key<StoredKey>(*device);
    if (!key) return {};
    contents.deviceKey = std::move(*key);
  }
  return contents;
}

// Builds the JSON by hand so that the secrets stay in a wiping buffer. The optional members each
// end with a comma and "leaseKeys" always comes last, so no comma is left dangling; empty contents
// give {"leaseKeys":{}}.
Expected<void> BrowserIdentity::write(const Contents& contents) const {
  base::SecureString text("{");
  const auto put_key = [&](const StoredKey& key) {
    text.append(R"({"kind":")");
    text.append(to_text(key.kind));
    text.append(R"(","data":")");
    text.append(base::base64_encode_secret(key.data.span()).view());
    text.append("\"}");
  };
  if (contents.token) {
    text.append(R"("token":)");
    append_json_string(text, contents.token->view());
    text.append(",");
  }
  if (contents.deviceKey) {
    text.append(R"("deviceKey":)");
    put_key(*contents.deviceKey);
    text.append(",");
  }
  text.append(R"("leaseKeys":{)");
  bool first = true;
  for (const auto& [nonce, key] : contents.leaseKeys) {
    if (!first) text.append(",");
    first = false;
    append_json_string(text, nonce);
    text.append(":");
    put_key(key);
  }
  text.append("}}");

  if (!base::replace_file(file_, text.view(), {.mode = 0600, .sync = true})) {
    return unexpected(save_failed());
  }
  return {};
}

std::optional<base::SecureString> BrowserIdentity::token() {
  std::lock_guard guard(lock_);
  return read().token;
}

// None drops the token: `write` then leaves the member out, and `read` takes its absence as no
// token. Both keys and leases survive the change.
Expected<void> BrowserIdentity::setToken(const std::optional<base::SecureString>& token) {
  std::lock_guard guard(lock_);
  Contents contents = read();
  contents.token = token;
  return write(contents);
}

// Without a nonce this serves the device key, otherwise the lease key of that nonce. The lock
// spans lookup, generation and saving, so two threads asking for the same missing key get the same
// one.
Expected<ProofKey> BrowserIdentity::stored_or_new(std::optional<std::string> nonce) {
  std::lock_guard guard(lock_);
  Contents contents = read();
  // Points into `contents`, so assigning through it below changes what `write` saves.
  std::optional<StoredKey>* device = nonce ? nullptr : &contents.deviceKey;
  const StoredKey* stored = nullptr;
  if (device && *device) stored = &**device;
  if (nonce) {
    if (auto found = contents.leaseKeys.find(*nonce); found != contents.leaseKeys.end()) {
      stored = &found->second;
    }
  }
  // A stored key keeps the kind it was made with, whatever `preferEnclave_` says. If it cannot be
  // loaded, that failure is the result and no new key replaces it.
  if (stored) return ProofKey::make(stored->kind, stored->data.span());
  auto key = ProofKey::generate(preferEnclave_);
  if (!key) return key;
  StoredKey fresh{key->kind(), key->data()};
  if (device) {
    *device = std::move(fresh);
  } else {
    contents.leaseKeys.insert_or_assign(*nonce, std::move(fresh));
  }
  // A key that could not be saved is not returned, since a later call would not find it again.
  if (auto written = write(contents); !written) return unexpected(std::move(written.error()));
  return key;
}

Expected<ProofKey> BrowserIdentity::deviceKey() {
  return stored_or_new(std::nullopt);
}

Expected<ProofKey> BrowserIdentity::leaseKey(const std::string& nonce) {
  return stored_or_new(nonce);
}

void BrowserIdentity::dropLeaseKey(const std::string& nonce) {
  std::lock_guard guard(lock_);
  Contents contents = read();
  // An unknown nonce leaves the file untouched. A failed write is dropped, so the caller does not
  // learn of it.
  if (contents.leaseKeys.erase(nonce) == 0) return;
  (void)write(contents);
}

// An empty set removes every lease key; the token and the device key stay.
void BrowserIdentity::retainLeaseKeys(const std::set<std::string>& nonces) {
  std::lock_guard guard(lock_);
  Contents contents = read();
  const auto before = contents.leaseKeys.size();
  std::erase_if(contents.leaseKeys,
                [&](const auto& entry) { return !nonces.contains(entry.first); });
  // Entries are only ever removed here, so an equal size means nothing changed and the write can
  // be skipped.
  if (contents.leaseKeys.size() == before) return;
  (void)write(contents);
}

// Removes the token and all keys at once; a missing file is no error. The next request for a key
// generates a new one.
void BrowserIdentity::erase() {
  std::lock_guard guard(lock_);
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

}  // namespace qv::browser_core
