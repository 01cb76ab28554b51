/*
 * Converts connection, server, credential, preference, account and state records to and from JSON,
 * and two enums to and from their text names. A record's reader opens a RecordReader on the value,
 * binds JSON keys to the fields of a fresh record and returns it only if finish succeeds; the
 * writer builds an object with the same keys. A key added or renamed in one therefore has to
 * change in the other. The name tables at the top serve both the text functions and the enum
 * codecs, by position.
 */
#include "qv/browser_core/records.hpp"

#include <array>

namespace qv::browser_core {
namespace {

// The position of a name is the numeric value of its enumerator, since to_text indexes this table
// with the enum and the readers cast the index back. Value 4 is written as "paused", and "paused"
// reads back as value 4. Inserting or reordering names without the same change to ConnectionStatus
// would shift the meaning of the entries after it.
constexpr std::array<std::string_view, 6> kStatusNames = {
    "disconnected", "connecting", "connected", "blocked", "paused", "unprotected"};
// Indexed by AppRoute in the same way, so "signin", "setup" and "account" must stand for values 0,
// 1 and 2.
constexpr std::array<std::string_view, 3> kRouteNames = {"signin", "setup", "account"};
// all_app_routes returns a view of this list, so a new route needs an entry here as well as in
// kRouteNames.
constexpr std::array<AppRoute, 3> kRoutes = {AppRoute::signin, AppRoute::setup, AppRoute::account};

// Looks for an exact, case-sensitive match and casts its index to the enum: "setup" in kRouteNames
// is found at index 1. Unknown text gives no value.
template <class E, std::size_t N>
std::optional<E> from_names(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(ConnectionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<ConnectionStatus> connection_status_from_text(std::string_view text) {
  return from_names<ConnectionStatus>(kStatusNames, text);
}

std::string_view to_text(AppRoute route) {
  return kRouteNames[static_cast<std::size_t>(route)];
}

std::optional<AppRoute> app_route_from_text(std::string_view text) {
  return from_names<AppRoute>(kRouteNames, text);
}

// The span points at a constant with static storage, so callers may keep it.
std::span<const AppRoute> all_app_routes() {
  return kRoutes;
}

// Built once, on the first call, and shared by reference afterwards; C++ makes that first
// initialisation thread-safe.
const Preferences& Preferences::defaults() {
  static const Preferences value = [] {
    // Fields not set here keep the values a new Preferences has. killSwitch and vpnOverride are
    // the two keys the codec below treats as optional, so the defaults state them outright.
    Preferences p;
    p.killSwitch = true;
    p.vpnOverride = false;
    return p;
  }();
  return value;
}

}  // namespace qv::browser_core

namespace qv::json {

using namespace qv::browser_core;

Result<ConnectionStatus> Codec<ConnectionStatus>::read(const Value& value) {
  auto index = read_name(value, "ConnectionStatus", kStatusNames);
  if (!index) return unexpected(std::move(index.error()));
  return static_cast<ConnectionStatus>(*index);
}

Json Codec<ConnectionStatus>::write(const ConnectionStatus& status) {
  return std::string(to_text(status));
}

Result<AppRoute> Codec<AppRoute>::read(const Value& value) {
  auto index = read_name(value, "AppRoute", kRouteNames);
  if (!index) return unexpected(std::move(index.error()));
  return static_cast<AppRoute>(*index);
}

Json Codec<AppRoute>::write(const AppRoute& route) {
  return std::string(to_text(route));
}

// The record readers below follow the same pattern: the chained calls are not checked one by one,
// so finish is the point where a failed key is reported. Returning out without that check could
// pass on a half-filled record.
Result<ModeEndpoint> Codec<ModeEndpoint>::read(const Value& value) {
  auto reader = RecordReader::open(value, "ModeEndpoint");
  if (!reader) return unexpected(std::move(reader.error()));
  ModeEndpoint out;
  reader->required("host", out.host).required("port", out.port);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<ModeEndpoint>::write(const ModeEndpoint& e) {
  Json out = Json::object();
  out["host"] = e.host;
  out["port"] = e.port;
  return out;
}

Result<LeasePolicy> Codec<LeasePolicy>::read(const Value& value) {
  auto reader = RecordReader::open(value, "LeasePolicy");
  if (!reader) return unexpected(std::move(reader.error()));
  LeasePolicy out;
  reader->required("version", out.version)
      .required("authorizationSeconds", out.authorizationSeconds)
      .required("renewAfterSeconds", out.renewAfterSeconds);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<LeasePolicy>::write(const LeasePolicy& l) {
  Json out = Json::object();
  out["version"] = l.version;
  out["authorizationSeconds"] = l.authorizationSeconds;
  out["renewAfterSeconds"] = l.renewAfterSeconds;
  return out;
}

Result<Server> Codec<Server>::read(const Value& value) {
  auto reader = RecordReader::open(value, "Server");
  if (!reader) return unexpected(std::move(reader.error()));
  Server out;
  // lab, egressIP, latency, modes and lease may be absent. ExtensionCommandRouter::state allows
  // for that with egressIP: a server without one is left out of its check of the browser's
  // address.
  reader->required("id", out.id)
      .required("country", out.country)
      .required("city", out.city)
      .required("code", out.code)
      .required("host", out.host)
      .required("port", out.port)
      .required("available", out.available)
      .optional("lab", out.lab)
      .required("probeUrl", out.probeUrl)
      .optional("egressIP", out.egressIP)
      .optional("latency", out.latency)
      .optional("modes", out.modes)
      .optional("lease", out.lease);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<Server>::write(const Server& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["country"] = s.country;
  out["city"] = s.city;
  out["code"] = s.code;
  out["host"] = s.host;
  out["port"] = s.port;
  out["available"] = s.available;
  // Optional keys go through put_optional and the rest are assigned directly, mirroring the
  // optional and required calls of the reader; making a key optional means changing both.
  put_optional(out, "lab", s.lab);
  out["probeUrl"] = s.probeUrl;
  put_optional(out, "egressIP", s.egressIP);
  put_optional(out, "latency", s.latency);
  put_optional(out, "modes", s.modes);
  put_optional(out, "lease", s.lease);
  return out;
}

Result<Credential> Codec<Credential>::read(const Value& value) {
  auto reader = RecordReader::open(value, "Credential");
  if (!reader) return unexpected(std::move(reader.error()));
  Credential out;
  // The first seven keys are required; the lease and identity keys may be absent.
  // BrowserAPI::credential replaces sessionNonce after reading, and BrowserAPI::leaseControl
  // accepts no acknowledgement for a credential without a session.
  reader->required("username", out.username)
      .required("password", out.password)
      .required("expiresAt", out.expiresAt)
      .required("host", out.host)
      .required("port", out.port)
      .required("mode", out.mode)
      .required("node", out.node)
      .optional("leaseVersion", out.leaseVersion)
      .optional("session", out.session)
      .optional("sessionNonce", out.sessionNonce)
      .optional("identityEpoch", out.identityEpoch)
      .optional("issuedAt", out.issuedAt)
      .optional("authorizationSeconds", out.authorizationSeconds)
      .optional("renewAt", out.renewAt);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<Credential>::write(const Credential& c) {
  Json out = Json::object();
  out["username"] = c.username;
  out["password"] = c.password;
  // Written through the double codec rather than by plain assignment. BrowserAPI::leaseControl
  // compares expiresAt for exact equality, so a change to how this number is written or rounded
  // could make a re-read credential fail that comparison.
  out["expiresAt"] = Codec<double>::write(c.expiresAt);
  out["host"] = c.host;
  out["port"] = c.port;
  out["mode"] = c.mode;
  out["node"] = c.node;
  put_optional(out, "leaseVersion", c.leaseVersion);
  put_optional(out, "session", c.session);
  put_optional(out, "sessionNonce", c.sessionNonce);
  put_optional(out, "identityEpoch", c.identityEpoch);
  put_optional(out, "issuedAt", c.issuedAt);
  put_optional(out, "authorizationSeconds", c.authorizationSeconds);
  put_optional(out, "renewAt", c.renewAt);
  return out;
}

Result<Preferences> Codec<Preferences>::read(const Value& value) {
  auto reader = RecordReader::open(value, "Preferences");
  if (!reader) return unexpected(std::move(reader.error()));
  Preferences out;
  reader->required("ads", out.ads)
      .required("malware", out.malware)
      .required("family", out.family)
      .required("webRTC", out.webRTC)
      .required("autoReconnect", out.autoReconnect)
      .required("exclusions", out.exclusions)
      .required("favorites", out.favorites)
      .optional("killSwitch", out.killSwitch)
      .optional("vpnOverride", out.vpnOverride);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<Preferences>::write(const Preferences& p) {
  Json out = Json::object();
  out["ads"] = p.ads;
  out["malware"] = p.malware;
  out["family"] = p.family;
  out["webRTC"] = p.webRTC;
  out["autoReconnect"] = p.autoReconnect;
  out["exclusions"] = Codec<std::vector<std::string>>::write(p.exclusions);
  out["favorites"] = Codec<std::vector<std::string>>::write(p.favorites);
  put_optional(out, "killSwitch", p.killSwitch);
  put_optional(out, "vpnOverride", p.vpnOverride);
  return out;
}

Result<Account> Codec<Account>::read(const Value& value) {
  auto reader = RecordReader::open(value, "Account");
  if (!reader) return unexpected(std::move(reader.error()));
  Account out;
  reader->optional("name", out.name)
      .required("email", out.email)
      .required("plan", out.plan)
      .optional("lab", out.lab);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<Account>::write(const Account& a) {
  Json out = Json::object();
  put_optional(out, "name", a.name);
  out["email"] = a.email;
  out["plan"] = a.plan;
  put_optional(out, "lab", a.lab);
  return out;
}

Result<PublicState> Codec<PublicState>::read(const Value& value) {
  auto reader = RecordReader::open(value, "PublicState");
  if (!reader) return unexpected(std::move(reader.error()));
  PublicState out;
  // A view can be read with just status, servers, preferences and desired; the rest describes a
  // connection, an account or an error that may not exist.
  reader->required("status", out.status)
      .optional("error", out.error)
      .required("servers", out.servers)
      .optional("selected", out.selected)
      .optional("connectedAt", out.connectedAt)
      .optional("connectMs", out.connectMs)
      .optional("latencyMs", out.latencyMs)
      .optional("ip", out.ip)
      .required("preferences", out.preferences)
      .optional("account", out.account)
      .required("desired", out.desired)
      .optional("mode", out.mode)
      .optional("appRequired", out.appRequired);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Json Codec<PublicState>::write(const PublicState& s) {
  Json out = Json::object();
  // The status and the nested records are handed to their own codecs, so the status leaves as text
  // such as "connected" and not as a number.
  out["status"] = Codec<ConnectionStatus>::write(s.status);
  put_optional(out, "error", s.error);
  out["servers"] = Codec<std::vector<Server>>::write(s.servers);
  put_optional(out, "selected", s.selected);
  put_optional(out, "connectedAt", s.connectedAt);
  put_optional(out, "connectMs", s.connectMs);
  put_optional(out, "latencyMs", s.latencyMs);
  put_optional(out, "ip", s.ip);
  out["preferences"] = Codec<Preferences>::write(s.preferences);
  put_optional(out, "account", s.account);
  out["desired"] = s.desired;
  put_optional(out, "mode", s.mode);
  put_optional(out, "appRequired", s.appRequired);
  return out;
}

}  // namespace qv::json
