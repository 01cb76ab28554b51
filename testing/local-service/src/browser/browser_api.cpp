/*
 * Plays the website and the exits for a browser client, with all state in memory. A device code is
 * started, approved or denied on a page, and polled for a token bound to the device's key; that
 * token and a proof by the key open the browser API. credential() then issues a username and
 * password for one exit and mode, which lease() and admits() later look up by password. For an
 * exit with a lease policy, the lease must also be opened before admits() lets a connection
 * through. One non-recursive mutex guards the maps and codes, so the helpers that expect it to be
 * held must not lock it again.
 */
#include "browser_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "../core/json_member.hpp"
#include "../core/random_text.hpp"
#include "../core/secret_compare.hpp"
#include "proof_verifier.hpp"
#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::ordered_json;

BrowserAnswer json(int status, const Json& body) {
  return {status, body.dump(), "application/json"};
}

BrowserAnswer error(int status, const std::string& text) {
  return json(status, Json{{"error", text}});
}

BrowserAnswer html(int status, const std::string& body) {
  return {status, "<!doctype html><html><body>" + body + "</body></html>", "text/html"};
}

std::optional<std::string> bearer_of(const BrowserCall& call) {
  const auto found = call.headers.find("authorization");
  if (found == call.headers.end() || !found->second.starts_with("Bearer ")) return std::nullopt;
  // "Bearer " is 7 characters long. A header with nothing after it counts as having no token.
  std::string token = found->second.substr(7);
  if (token.empty()) return std::nullopt;
  return token;
}

std::string header(const BrowserCall& call, const std::string& name) {
  const auto found = call.headers.find(name);
  return found == call.headers.end() ? std::string() : found->second;
}

// "ABCD-EFGH" from letters that are hard to mistake for each other.
std::string user_code() {
  static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
  const std::string hex = random_hex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // Two hex digits make one byte, reduced to one of the 20 letters: "1b" is 27, 27 % 20 is 7,
    // and letter 7 counted from 0 is K.
    code += letters[std::stoul(hex.substr(2 * i, 2), nullptr, 16) % letters.size()];
  }
  return code;
}

// The value of `name` in a form body ("a=1&b=2"), undecoded but for "+".
std::string form_value(const std::string& body, const std::string& name) {
  std::size_t at = 0;
  while (at <= body.size()) {
    // The last pair has no "&" after it, so npos is cut down to the body's size. In "a=1&b=2" the
    // pairs are 0 to 3 and 4 to 7; then at becomes 8, past the size, and the loop ends.
    const auto end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    // The "=" is part of the comparison so that "code" does not match "codes=1". A missing name
    // and an empty value both come back as an empty string.
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

std::string query_value(const std::string& path, const std::string& name) {
  const auto mark = path.find('?');
  return mark == std::string::npos ? std::string() : form_value(path.substr(mark + 1), name);
}

std::string path_only(const std::string& path) {
  // Without a "?" find returns npos, and substr then keeps the whole path.
  return path.substr(0, path.find('?'));
}

}  // namespace

BrowserApi::BrowserApi(BrowserApiSettings settings, Now now)
    : settings_(std::move(settings)), now_(std::move(now)) {}

// Wall-clock milliseconds, the unit of the credential and lease expiry times. A double holds
// present-day values of this size exactly.
double BrowserApi::now_ms() const {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count());
}

std::optional<BrowserAnswer> BrowserApi::answer(const BrowserCall& call) {
  const std::string path = path_only(call.path);
  if (path == "/api/auth/device-code" && call.method == "POST") return start_device_code(call);
  if (path == "/api/auth/device-code/poll" && call.method == "POST") return poll_device_code(call);
  if (path == "/device" && call.method == "GET") return approval_page(call);
  if (path == "/device/approve" && call.method == "POST") {
    return approval_form(call, DeviceCodeState::approved);
  }
  if (path == "/device/deny" && call.method == "POST") {
    return approval_form(call, DeviceCodeState::denied);
  }
  // Everything under this prefix is answered by account_call(), which gives its own 401 or 404
  // instead of nullopt.
  if (path.starts_with("/api/ios/")) return account_call(call);
  if (!path.starts_with("/browser/v1/")) return std::nullopt;
  const std::string what = path.substr(std::string("/browser/v1/").size());
  const std::string method = what == "credentials" ? "POST" : "GET";
  // A known name with the wrong method gets the same 404 as an unknown one, before any token is
  // looked at.
  if ((what != "session" && what != "servers" && what != "credentials") || call.method != method) {
    return error(404, "Not found.");
  }
  // authorise() releases the mutex before it returns, which matters because servers_answer() and
  // credential() lock it again.
  auto authorised = authorise(call);
  if (auto* refused = std::get_if<BrowserAnswer>(&authorised)) return *refused;
  if (what == "session") return session_answer();
  if (what == "servers") return servers_answer();
  return credential(std::get<std::string>(authorised), call);
}

// Takes no lock: decide() and account_call() call it with mutex_ held, and locking again would
// deadlock. A thumbprint binds the token to a device key; without one, authorise() refuses the
// token for the browser API.
std::string BrowserApi::mint_token(std::optional<std::string> thumbprint) {
  std::string token = "qvb_" + random_hex(24);
  tokens_.emplace(token, Token{std::move(thumbprint)});
  return token;
}

BrowserAnswer BrowserApi::start_device_code(const BrowserCall& call) {
  const auto body = nlohmann::json::parse(call.body, nullptr, false);
  const auto* thumbprint = string_member(body, "deviceKeyThumbprint");
  const auto* fingerprint = string_member(body, "deviceFingerprint");
  for (const char* key : {"deviceName", "osInfo", "appVersion"}) {
    if (!string_member(body, key)) return error(400, fmt::format("Missing {}.", key));
  }
  // A SHA-256 digest of 32 bytes is 256 bits, which takes 43 base64url characters of 6 bits
  // without padding. The thumbprint is kept with the code because the token minted on approval is
  // bound to it.
  if (!thumbprint || thumbprint->size() != 43 || !fingerprint || fingerprint->empty()) {
    return error(400, "Missing device key.");
  }
  std::lock_guard lock(mutex_);
  DeviceCode code;
  code.view = {user_code(), *thumbprint, *fingerprint, DeviceCodeState::pending};
  code.device_code = random_hex(20);
  code.expires = now_() + settings_.device_code_lifetime;
  // The list gets a copy, so the local code can still be read for the answer below.
  codes_.push_back(code);
  return json(200, Json{{"deviceCode", code.device_code},
                        {"userCode", code.view.user_code},
                        {"expiresIn", settings_.device_code_lifetime.count()},
                        {"interval", settings_.poll_interval},
                        {"verificationUriComplete",
                         "https://" + call.host + "/device?user_code=" + code.view.user_code}});
}

BrowserAnswer BrowserApi::poll_device_code(const BrowserCall& call) {
  const auto body = nlohmann::json::parse(call.body, nullptr, false);
  const auto* device_code = string_member(body, "deviceCode");
  const auto* code_text = string_member(body, "userCode");
  if (!device_code || !code_text) return error(400, "Missing device code.");
  std::lock_guard lock(mutex_);
  // Both codes have to belong to the same entry: the short one people see and the long one only
  // the device was given.
  const auto found = std::ranges::find_if(codes_, [&](const DeviceCode& c) {
    return c.view.user_code == *code_text && same_secret(*device_code, c.device_code);
  });
  if (found == codes_.end()) return error(400, "Unknown device code.");
  // Expiry is noted when the device polls, not by a timer. Only a pending code can expire, so one
  // approved in time can still be collected later. The new state is stored, and decide() refuses
  // the code from then on.
  if (found->view.state == DeviceCodeState::pending && now_() >= found->expires) {
    found->view.state = DeviceCodeState::expired;
  }
  // Denied and expired codes stay in the list, so polling them again gives the same status.
  switch (found->view.state) {
    case DeviceCodeState::pending:
      return json(200, Json{{"status", "pending"}, {"interval", settings_.poll_interval}});
    case DeviceCodeState::denied:
      return json(200, Json{{"status", "denied"}});
    case DeviceCodeState::expired:
      return json(200, Json{{"status", "expired"}});
    case DeviceCodeState::approved:
      break;
  }
  // An approved code gives its token once.
  const std::string token = found->token.value_or("");
  // The token was copied first because erasing destroys the entry that found points to. A second
  // poll with the same codes gets the 400 for an unknown code.
  codes_.erase(found);
  return json(200, Json{{"status", "approved"}, {"token", token}});
}

// Moves a pending code to the given state, once. A code already decided or expired gives false, so
// an approval cannot be turned into a denial and no second token is minted for the code.
bool BrowserApi::decide(const std::string& code_text, DeviceCodeState state) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(
      codes_, [&](const DeviceCode& c) { return c.view.user_code == code_text; });
  if (found == codes_.end() || found->view.state != DeviceCodeState::pending) return false;
  found->view.state = state;
  if (state == DeviceCodeState::approved) {
    // The token exists in tokens_ from this moment, but the device learns it only from its next
    // poll. It carries the thumbprint given when the code was started, so later proofs must come
    // from that key.
    found->token = mint_token(found->view.device_key_thumbprint);
  }
  return true;
}

BrowserAnswer BrowserApi::approval_page(const BrowserCall& call) {
  const std::string code = query_value(call.path, "user_code");
  // device_codes() locks the mutex itself and returns a copy, so this method must not hold the
  // lock around the call.
  const bool known = std::ranges::any_of(device_codes(), [&](const DeviceCodeView& view) {
    return view.user_code == code && view.state == DeviceCodeState::pending;
  });
  // Past this point the query's text equals a pending code, so what goes into the page below is
  // just letters and a hyphen from user_code().
  if (!known) return html(404, "<p id=\"result\">Unknown or used code.</p>");
  const std::string field = "<input type=\"hidden\" name=\"user_code\" value=\"" + code + "\">";
  return html(200, "<h1>Connect Safari</h1><p>Code <b id=\"code\">" + code +
                       "</b></p><form method=\"post\" action=\"/device/approve\">" + field +
                       "<button id=\"approve\">Approve</button></form>"
                       "<form method=\"post\" action=\"/device/deny\">" +
                       field + "<button id=\"deny\">Deny</button></form>");
}

BrowserAnswer BrowserApi::approval_form(const BrowserCall& call, DeviceCodeState state) {
  // The letters and hyphen of a user code are sent unescaped in a form, so the undecoded value can
  // be compared directly.
  std::string code = form_value(call.body, "user_code");
  std::ranges::replace(code, '+', ' ');
  if (!decide(code, state)) return html(404, "<p id=\"result\">Unknown or used code.</p>");
  return html(200, state == DeviceCodeState::approved ? "<p id=\"result\">Approved.</p>"
                                                      : "<p id=\"result\">Denied.</p>");
}

std::vector<DeviceCodeView> BrowserApi::device_codes() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceCodeView> out;
  for (const auto& code : codes_) out.push_back(code.view);
  return out;
}

// Only bearer tokens go; credentials and leases already issued stay in their maps, so lease() and
// admits() still find them.
void BrowserApi::revoke_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

std::vector<LeaseView> BrowserApi::leases() const {
  std::lock_guard lock(mutex_);
  std::vector<LeaseView> out;
  for (const auto& [session, lease] : leases_) {
    // credential() creates a lease closed, and it shows up here only after the exit's open call.
    if (lease.open) out.push_back({lease.exit_id, session, lease.expires_at});
  }
  return out;
}

void BrowserApi::set_endpoints(const std::string& exit_id, ExitEndpoints endpoints) {
  std::lock_guard lock(mutex_);
  // Replaces the exit's former entry as a whole. server_json() prefers these ports to the
  // configured ones from then on.
  endpoints_[exit_id] = std::move(endpoints);
}

// Holds the mutex for the whole call, as the token lookups and mint_token() need. Sign-in is
// handled before the bearer check because the caller has no token yet; the other account calls
// need a known one.
std::optional<BrowserAnswer> BrowserApi::account_call(const BrowserCall& call) {
  const std::string path = path_only(call.path);
  const auto body = nlohmann::json::parse(call.body, nullptr, false);
  std::lock_guard lock(mutex_);
  if (path == "/api/ios/auth/signin" && call.method == "POST") {
    const auto* email = string_member(body, "email");
    const auto* password = string_member(body, "password");
    if (!email || !password || !string_member(body, "deviceFingerprint")) {
      return error(400, "Missing fields.");
    }
    if (*email != settings_.email || !same_secret(*password, settings_.password)) {
      return error(401, "Invalid credentials.");
    }
    // This token gets no thumbprint, so it serves the account calls but not the browser API, which
    // demands a key.
    return json(
        200,
        Json{{"success", true},
             {"token", mint_token(std::nullopt)},
             {"user", {{"id", "u-1"}, {"email", settings_.email}, {"fullName", settings_.name}}}});
  }
  const auto token = bearer_of(call);
  const auto known = token ? tokens_.find(*token) : tokens_.end();
  if (known == tokens_.end()) return error(401, "Please sign in again.");
  if (path == "/api/ios/auth/refresh-mobile-token" && call.method == "POST") {
    // Copied before the erase, which makes known invalid. The new token keeps the device binding
    // of the old one, and the old one stops working at once.
    const auto thumbprint = known->second.device_thumbprint;
    tokens_.erase(known);
    return json(200, Json{{"success", true}, {"token", mint_token(thumbprint)}});
  }
  if (path == "/api/ios/auth/signout" && call.method == "POST") {
    const std::string proof = header(call, "x-quorvel-proof");
    if (known->second.device_thumbprint && !proof.empty()) {
      auto checked = check_proof(proof, {"POST", https_target(call.host, path), *token,
                                         *known->second.device_thumbprint, now_()});
      if (!checked) return error(401, checked.error());
    }
    tokens_.erase(known);
    return json(200, Json{{"success", true}});
  }
  if (path == "/api/ios/user/delete-account" && call.method == "DELETE") {
    // The settings describe a single account, so every token in the map belongs to it.
    tokens_.clear();
    return json(200, Json{{"success", true}});
  }
  return error(404, "Not found.");
}

// Finds the bearer token and checks the caller's proof against the key bound to it. The lock is
// held throughout because known points into tokens_. The token is returned since credential() ties
// new leases to it.
std::variant<std::string, BrowserAnswer> BrowserApi::authorise(const BrowserCall& call) {
  const auto token = bearer_of(call);
  std::lock_guard lock(mutex_);
  const auto known = token ? tokens_.find(*token) : tokens_.end();
  if (known == tokens_.end() || !known->second.device_thumbprint) {
    return error(401, "Please sign in again.");
  }
  const std::string proof = header(call, "x-quorvel-proof");
  if (proof.empty()) return error(401, "Missing proof.");
  // The proof must name the URL without its query: for a call to "/browser/v1/servers?x=1" the
  // path to sign is "/browser/v1/servers".
  auto checked = check_proof(proof, {call.method, https_target(call.host, path_only(call.path)),
                                     *token, *known->second.device_thumbprint, now_()});
  if (!checked) return error(401, checked.error());
  return *token;
}

// Needs no lock, as it reads nothing but the constant settings.
BrowserAnswer BrowserApi::session_answer() const {
  Json account{{"name", settings_.name}, {"email", settings_.email}, {"plan", settings_.plan}};
  if (settings_.lab) account["lab"] = *settings_.lab;
  return json(200, account);
}

// Describes one exit as the server list shows it. The caller must hold mutex_ because endpoints_
// is read here; servers_answer() and credential() both do.
Json BrowserApi::server_json(const BrowserExitOptions& exit) const {
  const auto endpoints = endpoints_.find(exit.id);
  const std::string host = exit.host_name;
  Json modes = Json::object();
  std::uint16_t first_port = 0;
  for (const auto& [mode, wanted] : exit.modes) {
    // The configured port stands until set_endpoints() has supplied one for this mode.
    std::uint16_t port = wanted;
    if (endpoints != endpoints_.end() && endpoints->second.ports.contains(mode)) {
      port = endpoints->second.ports.at(mode);
    }
    // The top-level "port" is the first non-zero port in the order of the modes, or 0 when there
    // is none.
    if (first_port == 0) first_port = port;
    // JSON keys are text, so mode 3 is stored under "3"; credential() builds its lookup key the
    // same way.
    modes[std::to_string(mode)] = Json{{"host", host}, {"port", port}};
  }
  Json server{
      {"id", exit.id}, {"country", exit.country}, {"city", exit.city},          {"code", exit.code},
      {"host", host},  {"port", first_port},      {"available", exit.available}};
  if (exit.lab) server["lab"] = *exit.lab;
  server["probeUrl"] = exit.probe_url;
  if (exit.egress_ip) server["egressIP"] = *exit.egress_ip;
  server["modes"] = modes;
  if (exit.lease) {
    server["lease"] = Json{{"version", exit.lease->version},
                           {"authorizationSeconds", exit.lease->authorizationSeconds},
                           {"renewAfterSeconds", exit.lease->renewAfterSeconds}};
  }
  return server;
}

BrowserAnswer BrowserApi::servers_answer() const {
  std::lock_guard lock(mutex_);
  Json servers = Json::array();
  for (const auto& exit : settings_.exits) servers.push_back(server_json(exit));
  return json(200, Json{{"servers", servers}});
}

// Issues a username and password for one exit and mode, and a session too when the exit has a
// lease policy. It locks the mutex itself, so no caller may hold it. The token is used only to
// recognise a renewal by the same sign-in.
BrowserAnswer BrowserApi::credential(const std::string& token, const BrowserCall& call) {
  const auto body = nlohmann::json::parse(call.body, nullptr, false);
  const auto* node = string_member(body, "node");
  // A body that is not an object gives end(), so it is refused by the same test as a missing mode.
  const auto mode = body.is_object() ? body.find("mode") : body.end();
  if (!node || mode == body.end() || !mode->is_number_integer()) {
    return error(400, "Missing node or mode.");
  }
  const auto exit = std::ranges::find_if(
      settings_.exits, [&](const BrowserExitOptions& e) { return e.id == *node; });
  if (exit == settings_.exits.end()) return error(404, "Unknown exit.");
  const std::int64_t mode_number = mode->get<std::int64_t>();
  std::lock_guard lock(mutex_);
  // The host and port are taken from the server list's own entry, so a credential always names the
  // same endpoint as that list.
  const Json server = server_json(*exit);
  const std::string key = std::to_string(mode_number);
  if (!server["modes"].contains(key)) return error(404, "The exit does not serve this mode.");
  const double now = now_ms();
  // The 0 for "expiresAt" holds the field's place in this ordered object; the real time is written
  // once the exit's kind is known. An external exit has its own fixed name and password, others
  // get random ones.
  Json credential{{"username", exit->external ? exit->external->username : "qv-" + random_hex(6)},
                  {"password", exit->external ? exit->external->password : random_hex(24)},
                  {"expiresAt", 0},
                  {"host", server["modes"][key]["host"]},
                  {"port", server["modes"][key]["port"]},
                  {"mode", mode_number},
                  {"node", exit->id}};
  Issued issued{exit->id, credential["username"], 0, std::nullopt, std::nullopt, {}};
  if (!exit->lease) {
    // Seconds become milliseconds: a lifetime of 3600 adds 3,600,000 to now.
    issued.expires_at = now + static_cast<double>(settings_.credential_lifetime.count()) * 1000;
  } else {
    const auto* thumbprint = string_member(body, "leaseKeyThumbprint");
    const auto* nonce = string_member(body, "sessionNonce");
    if (!thumbprint || !nonce) return error(400, "This exit needs a lease key.");
    const std::int64_t epoch =
        body.contains("identityEpoch") && body["identityEpoch"].is_number_integer()
            ? body["identityEpoch"].get<std::int64_t>()
            : 1;
    // A renewal of a live lease of this token keeps its session.
    std::string session;
    // The nonce, token, exit and epoch must all match, and the lease must not have run out. A
    // change in any one of them starts a new session.
    for (auto& [id, lease] : leases_) {
      if (lease.nonce == *nonce && lease.token == token && lease.exit_id == exit->id &&
          lease.epoch == epoch && lease.expires_at > now) {
        session = id;
      }
    }
    // A new lease starts closed with expiry 0, so the search above cannot match it until it has
    // been opened. Two credential calls made before the open therefore get two sessions.
    if (session.empty()) {
      session = random_hex(32);
      leases_[session] = Lease{exit->id, *nonce, epoch, token, 0, false};
    }
    const auto& policy = *exit->lease;
    // Only the credential gets this time. The lease keeps its old expiry until lease() handles an
    // open or renew with the new password.
    issued.expires_at = now + static_cast<double>(policy.authorizationSeconds) * 1000;
    issued.session = session;
    issued.lease_thumbprint = *thumbprint;
    credential["leaseVersion"] = policy.version;
    credential["session"] = session;
    credential["sessionNonce"] = *nonce;
    credential["identityEpoch"] = epoch;
    credential["issuedAt"] = now;
    credential["authorizationSeconds"] = policy.authorizationSeconds;
    // With 600 authorization seconds and renewal after 300, the credential ends at now + 600,000
    // and should be renewed at now + 300,000.
    credential["renewAt"] = now + static_cast<double>(policy.renewAfterSeconds) * 1000;
  }
  credential["expiresAt"] = issued.expires_at;
  // admits() compares this with the listener's port, so the credential stays tied to the port that
  // was current when it was issued.
  issued.port = credential["port"].get<std::uint16_t>();
  // The password is the key because lease() receives it as the bearer and admits() inside the
  // Basic pair. An external exit's fixed password means that each new credential replaces the
  // entry before it.
  issued_[credential["password"].get<std::string>()] = std::move(issued);
  return json(200, credential);
}

// Handles open, renew and close at an exit. The bearer here is a credential's password, not a
// sign-in token, and the proof must come from the lease key named when that credential was issued.
BrowserAnswer BrowserApi::lease(const std::string& exit_id, const BrowserCall& call) {
  const std::string path = path_only(call.path);
  // "/v1/lease/" is 10 characters long; any other path leaves the action empty and ends in the
  // 404.
  const std::string action = path.starts_with("/v1/lease/") ? path.substr(10) : "";
  if (call.method != "POST" || (action != "open" && action != "renew" && action != "close")) {
    return error(404, "Not found.");
  }
  const auto password = bearer_of(call);
  std::lock_guard lock(mutex_);
  const double now = now_ms();
  const auto found = password ? issued_.find(*password) : issued_.end();
  // A credential is good only at the exit it was issued for, and no longer at the very millisecond
  // it expires.
  if (found == issued_.end() || found->second.exit_id != exit_id ||
      found->second.expires_at <= now) {
    return error(401, "Unknown credential.");
  }
  Issued& issued = found->second;
  if (header(call, "x-quorvel-account") != issued.username) return error(401, "Wrong account.");
  if (!issued.session || !issued.lease_thumbprint)
    return error(409, "No lease for this credential.");
  const std::string proof = header(call, "x-quorvel-proof");
  if (proof.empty()) return error(401, "Missing proof.");
  auto checked = check_proof(
      proof, {"POST", https_target(call.host, path), *password, *issued.lease_thumbprint, now_()});
  if (!checked) return error(401, checked.error());
  // The jti is stored only after the proof has passed, so a failed proof does not use it up.
  // insert reports false when this credential has already seen the value.
  if (!issued.jtis.insert(checked->jti).second) return error(401, "Proof used before.");
  // If an earlier close erased the session, this adds a blank, closed entry, and a renew or close
  // then ends in the 409 below.
  Lease& lease = leases_[*issued.session];
  if (action == "open") {
    lease.exit_id = exit_id;
    lease.open = true;
    lease.expires_at = issued.expires_at;
  } else if (!lease.open) {
    return error(409, "Unknown lease.");
  } else if (action == "renew") {
    // To extend a lease, a client first gets a new credential for the same session and then renews
    // with its password. Renewing with the old password only sets the old expiry again.
    lease.expires_at = issued.expires_at;
  } else {
    // The lease reference dangles after this, so the answer below reads only from issued, which
    // lives in another map.
    leases_.erase(*issued.session);
  }
  return json(200,
              Json{{"version", 1}, {"session", *issued.session}, {"expiresAt", issued.expires_at}});
}

// Decides whether a proxy connection may pass, from its Basic credentials alone. The password
// finds the issued entry; exit, port, expiry and username must then fit as well.
bool BrowserApi::admits(const std::string& exit_id, std::uint16_t port,
                        const std::string& proxy_authorization) const {
  constexpr std::string_view kBasic = "Basic ";
  if (!proxy_authorization.starts_with(kBasic)) return false;
  const auto decoded = base::base64_decode(std::string_view(proxy_authorization).substr(6));
  if (!decoded) return false;
  const std::string pair(decoded->begin(), decoded->end());
  // The split is at the first colon: "qv-ab:secret" gives the username "qv-ab" and the password
  // "secret".
  const auto colon = pair.find(':');
  if (colon == std::string::npos) return false;
  std::lock_guard lock(mutex_);
  const double now = now_ms();
  const auto found = issued_.find(pair.substr(colon + 1));
  if (found == issued_.end()) return false;
  const Issued& issued = found->second;
  if (issued.exit_id != exit_id || issued.port != port || issued.expires_at <= now ||
      !same_secret(issued.username, pair.substr(0, colon))) {
    return false;
  }
  // Without a session there is no lease to look up, and the credential's own expiry is enough.
  if (!issued.session) return true;
  // A missing lease counts as closed. find is used because operator[] would insert an entry, which
  // a const method cannot do.
  const auto lease = leases_.find(*issued.session);
  return lease != leases_.end() && lease->second.open && lease->second.expires_at > now;
}

// Builds the request a client would send and runs it through credential(), so the result has the
// same shape and is stored for admits() too. Exits with a lease are turned away first, as their
// credentials need a key and a session nonce. The empty token does no harm here because only
// leases record it.
Result<std::string, std::string> BrowserApi::issue_unleased(const std::string& exit_id,
                                                            std::int64_t mode) {
  const auto exit = std::ranges::find_if(
      settings_.exits, [&](const BrowserExitOptions& e) { return e.id == exit_id; });
  if (exit == settings_.exits.end() || exit->lease) {
    return unexpected("no exit without a lease has that id");
  }
  const BrowserCall call{
      "POST", "/browser/v1/credentials", {}, Json{{"node", exit_id}, {"mode", mode}}.dump(), ""};
  // credential() locks the mutex, so this method must not hold it.
  BrowserAnswer answer = credential("", call);
  if (answer.status != 200) return unexpected(answer.body);
  return std::move(answer.body);
}

}  // namespace qv::local_service
