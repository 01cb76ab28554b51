/*
 * Converts the shared state records to and from JSON. Each codec opens a reader on the value,
 * names its fields as required or optional, and hands the record out only if finish() reports no
 * error; the writer puts the same keys into an object. Keys must stay equal on both sides, since
 * the files and messages pass between programs. Settings are the exception in strictness: each of
 * their keys may be missing. Larger records nest the smaller ones through their codecs.
 */
#include "qv/browser_core/state_records.hpp"

namespace qv::json {

using namespace qv::browser_core;

namespace {

// A key of `SharedSettings`: missing or null keeps the default; any other value must read.
template <class T>
void lenient(RecordReader& reader, std::string_view key, T& out) {
  // The callback refers to the caller's field, which must outlive the reader's use of it. The
  // field is assigned only after the value has been read in full, so an error leaves the default
  // untouched.
  reader.custom(key, false, [&out](const Value& v) -> std::optional<Error> {
    if (v.is_null()) return std::nullopt;
    auto r = Codec<T>::read(v);
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  });
}

template <class T>
void lenient(RecordReader& reader, std::string_view key, std::optional<T>& out) {
  // This more specialised overload is picked for optional fields such as "selected"; the general
  // one would ask for a codec of std::optional itself.
  reader.optional(key, out);
}

}  // namespace

Result<BrowserProbe> Codec<BrowserProbe>::read(const Value& value) {
  auto reader = RecordReader::open(value, "SafariProbe");
  if (!reader) return unexpected(std::move(reader.error()));
  BrowserProbe out;
  // The address may be missing, while a probe without its node or time is rejected as a whole.
  reader->required("node", out.node).optional("ip", out.ip).required("at", out.at);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<BrowserProbe>::write(const BrowserProbe& p) {
  Json out = Json::object();
  out["node"] = p.node;
  put_optional(out, "ip", p.ip);
  // A time that is not finite turns into null here, and SharedStore then refuses to write the
  // record.
  out["at"] = Codec<double>::write(p.at);
  return out;
}

// An empty object reads as default settings, and {"rev":7} as the defaults with revision 7. A
// present key of the wrong type, such as {"rev":"x"}, still fails the whole record, so a damaged
// value is not quietly taken for a default.
Result<SharedSettings> Codec<SharedSettings>::read(const Value& value) {
  auto reader = RecordReader::open(value, "SharedSettings");
  if (!reader) return unexpected(std::move(reader.error()));
  SharedSettings out;
  lenient(*reader, "rev", out.rev);
  lenient(*reader, "desired", out.desired);
  lenient(*reader, "selected", out.selected);
  lenient(*reader, "preferences", out.preferences);
  lenient(*reader, "checkSeq", out.checkSeq);
  lenient(*reader, "refreshSeq", out.refreshSeq);
  lenient(*reader, "logoutSeq", out.logoutSeq);
  lenient(*reader, "pairSeq", out.pairSeq);
  lenient(*reader, "pairCancelSeq", out.pairCancelSeq);
  // The key differs from the field's name. It is the stored form, so renaming it would make
  // existing values go unseen; the writer below must use the same one.
  lenient(*reader, "safariProbe", out.browserProbe);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<SharedSettings>::write(const SharedSettings& s) {
  Json out = Json::object();
  out["rev"] = s.rev;
  // Plain fields are written even when they hold their defaults, so the file does not depend on
  // the reader's defaults.
  out["desired"] = s.desired;
  put_optional(out, "selected", s.selected);
  out["preferences"] = Codec<Preferences>::write(s.preferences);
  out["checkSeq"] = s.checkSeq;
  out["refreshSeq"] = s.refreshSeq;
  out["logoutSeq"] = s.logoutSeq;
  out["pairSeq"] = s.pairSeq;
  out["pairCancelSeq"] = s.pairCancelSeq;
  put_optional(out, "safariProbe", s.browserProbe);
  return out;
}

Result<PairingCode> Codec<PairingCode>::read(const Value& value) {
  auto reader = RecordReader::open(value, "PairingCode");
  if (!reader) return unexpected(std::move(reader.error()));
  PairingCode out;
  // A code is useful only together with its link and its expiry, so none of the three may be
  // missing.
  reader->required("userCode", out.userCode)
      .required("verificationURL", out.verificationURL)
      .required("expiresAt", out.expiresAt);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<PairingCode>::write(const PairingCode& p) {
  Json out = Json::object();
  out["userCode"] = p.userCode;
  out["verificationURL"] = p.verificationURL;
  out["expiresAt"] = Codec<double>::write(p.expiresAt);
  return out;
}

Result<RuntimeState> Codec<RuntimeState>::read(const Value& value) {
  auto reader = RecordReader::open(value, "RuntimeState");
  if (!reader) return unexpected(std::move(reader.error()));
  RuntimeState out;
  // The applied revision, status and heartbeat must be present; the rest depends on the state of
  // the connection. Without a heartbeat the record does not read at all, and
  // SharedStore::isProviderRunning then answers false.
  reader->required("appliedRev", out.appliedRev)
      .required("status", out.status)
      .optional("error", out.error)
      .optional("ip", out.ip)
      .optional("latencyMs", out.latencyMs)
      .optional("connectMs", out.connectMs)
      .optional("connectedAt", out.connectedAt)
      .optional("mode", out.mode)
      .optional("appRequired", out.appRequired)
      .optional("pairing", out.pairing)
      .required("heartbeat", out.heartbeat);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<RuntimeState>::write(const RuntimeState& r) {
  Json out = Json::object();
  out["appliedRev"] = r.appliedRev;
  out["status"] = Codec<ConnectionStatus>::write(r.status);
  put_optional(out, "error", r.error);
  put_optional(out, "ip", r.ip);
  put_optional(out, "latencyMs", r.latencyMs);
  put_optional(out, "connectMs", r.connectMs);
  put_optional(out, "connectedAt", r.connectedAt);
  put_optional(out, "mode", r.mode);
  put_optional(out, "appRequired", r.appRequired);
  // The pairing code is nested as an object of its own, and present only while the field is set.
  put_optional(out, "pairing", r.pairing);
  out["heartbeat"] = Codec<double>::write(r.heartbeat);
  return out;
}

Result<ExtensionSeen> Codec<ExtensionSeen>::read(const Value& value) {
  auto reader = RecordReader::open(value, "ExtensionSeen");
  if (!reader) return unexpected(std::move(reader.error()));
  ExtensionSeen out;
  // The time is the whole record, so a file without it tells the store nothing about the
  // extension.
  reader->required("at", out.at);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<ExtensionSeen>::write(const ExtensionSeen& e) {
  Json out = Json::object();
  out["at"] = Codec<double>::write(e.at);
  return out;
}

Result<ProviderSyncRequest> Codec<ProviderSyncRequest>::read(const Value& value) {
  auto reader = RecordReader::open(value, "ProviderSyncRequest");
  if (!reader) return unexpected(std::move(reader.error()));
  ProviderSyncRequest out;
  // The key "settings" must be there, but its value follows the lenient rules above:
  // {"settings":{}} is accepted and means defaults, while {} is rejected.
  reader->required("settings", out.settings);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<ProviderSyncRequest>::write(const ProviderSyncRequest& r) {
  Json out = Json::object();
  out["settings"] = Codec<SharedSettings>::write(r.settings);
  return out;
}

Result<ProviderSnapshot> Codec<ProviderSnapshot>::read(const Value& value) {
  auto reader = RecordReader::open(value, "ProviderSnapshot");
  if (!reader) return unexpected(std::move(reader.error()));
  ProviderSnapshot out;
  // A missing runtime or account has a meaning: SharedStore::mirror deletes the matching file. The
  // server list has no such state, so its key is required and an empty list must be sent as [].
  reader->optional("runtime", out.runtime)
      .required("servers", out.servers)
      .optional("account", out.account);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<ProviderSnapshot>::write(const ProviderSnapshot& s) {
  Json out = Json::object();
  put_optional(out, "runtime", s.runtime);
  // Written even when the list is empty, because the reader demands the key.
  out["servers"] = Codec<std::vector<Server>>::write(s.servers);
  put_optional(out, "account", s.account);
  return out;
}

}  // namespace qv::json
