/*
 * Plays Google's side of the authorization code flow from memory. A request is routed by host,
 * path and method: the consent page shows a form that carries the request's pairs, the decision
 * checks them again and stores a grant under a new code, and the token endpoint trades that code
 * for tokens. A successful exchange that yields an ID token also records its identity, which can
 * be looked up later by the token's text. One mutex covers the account, grants, scripts and
 * identities.
 */
#include "google_oauth.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "../core/digest_text.hpp"
#include "../core/random_text.hpp"
#include "../core/secret_compare.hpp"
#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kScope = "openid email profile";
// The authorization request's pairs that the consent form carries to the decision.
const std::vector<std::string> kRequestNames = {
    "client_id", "redirect_uri",   "response_type",
    "scope",     "code_challenge", "code_challenge_method",
    "state",     "nonce",          "prompt"};

// A desktop client's redirect: http on the IPv4 loopback with a port, any path.
bool is_loopback_redirect(std::string_view uri) {
  static constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!uri.starts_with(kPrefix)) return false;
  uri.remove_prefix(kPrefix.size());
  // With nothing after the port find_first_not_of returns npos, which min turns into the text's
  // length. For "5000/cb" digits is 4 and "/cb" remains.
  const auto digits = std::min(uri.find_first_not_of("0123456789"), uri.size());
  if (digits == 0 || digits > 5) return false;
  uri.remove_prefix(digits);
  // A query or fragment is refused because decision appends "?" and its own pairs to this address.
  return uri.empty() || (uri.front() == '/' && uri.find_first_of("?#") == std::string_view::npos);
}

WebsiteAnswer json_answer_of(int status, const Json& body) {
  return {status, body.dump(), "application/json; charset=utf-8", {}};
}

WebsiteAnswer token_error(int status, const std::string& error, const std::string& description) {
  return json_answer_of(status, Json{{"error", error}, {"error_description", description}});
}

WebsiteAnswer blocked(const std::string& error) {
  return html_page(400, "Access blocked: authorization error",
                   "<p id=\"error\">Error 400: " + escape_html(error) + "</p>");
}

// Joins header, claims and a third part with dots, as a JWT is laid out. The third part is random
// text, not computed from the other two, and identity recognises a token by looking up its whole
// text.
std::string id_token_for(const Json& claims) {
  const Json header = {{"alg", "RS256"}, {"kid", "local"}, {"typ", "JWT"}};
  return base::base64url_encode(header.dump()) + "." + base::base64url_encode(claims.dump()) + "." +
         base::base64url_encode(random_hex(32));
}

// Wall-clock time for the iat and exp claims. Code expiry uses the steady Clock instead, so
// changing the system time does not shorten or extend a code's life.
std::int64_t seconds_since_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why Google shows an error page instead of redirecting: "" for a good request.
std::string request_problem(const FormValues& request, const std::string& client_id) {
  // The first failing check names the error. value_of gives "" for an absent pair, so a missing
  // response_type is refused just like a wrong one.
  if (value_of(request, "client_id") != client_id) return "invalid_client";
  if (!is_loopback_redirect(value_of(request, "redirect_uri"))) return "redirect_uri_mismatch";
  if (value_of(request, "response_type") != "code") return "invalid_request";
  if (value_of(request, "code_challenge").empty() ||
      value_of(request, "code_challenge_method") != "S256") {
    return "invalid_request";
  }
  return {};
}

}  // namespace

GoogleOAuth::GoogleOAuth(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {}

std::optional<WebsiteAnswer> GoogleOAuth::answer(const WebsiteCall& call) {
  if (call.host == WebsiteSignIn::kGoogleAuthorizationHost) {
    if (call.path != WebsiteSignIn::kGoogleAuthorizationPath) {
      return html_page(404, "Not Found", "<p>That's an error.</p>");
    }
    if (call.method == "GET") return consent_page(call);
    if (call.method == "POST") return decision(call);
    return html_page(405, "Method Not Allowed", {});
  }
  if (call.host == WebsiteSignIn::kGoogleTokenHost) {
    // Errors here are JSON because a program reads them; the authorization host answers a browser
    // with HTML.
    if (call.path != WebsiteSignIn::kGoogleTokenPath) return token_error(404, "not_found", "");
    if (call.method != "POST") {
      return token_error(405, "invalid_request", "Use POST.");
    }
    return token(call);
  }
  return std::nullopt;
}

WebsiteAnswer GoogleOAuth::consent_page(const WebsiteCall& call) const {
  if (const auto problem = request_problem(call.query, client_id_); !problem.empty()) {
    return blocked(problem);
  }
  std::string account;
  {
    // The lock covers just the copy of the account, so the page is built without holding it.
    std::lock_guard lock(mutex_);
    account = account_;
  }
  return html_page(
      200, "Sign in with Google",
      "<p>Choose an account to continue to Quorvel.</p><form method=\"post\" action=\"" +
          std::string(WebsiteSignIn::kGoogleAuthorizationPath) + "\">" +
          hidden_fields(call.query, kRequestNames) +
          "<label>Account <input name=\"email\" value=\"" + escape_html(account) +
          "\"></label><p>Quorvel will see your name, e-mail address and profile picture.</p>"
          "<button name=\"decision\" value=\"allow\">Continue</button>"
          "<button name=\"decision\" value=\"deny\">Cancel</button></form>");
}

WebsiteAnswer GoogleOAuth::decision(const WebsiteCall& call) {
  const FormValues& request = call.form;
  // The pairs come back through the browser's form and may differ from those consent_page checked.
  // Without this second check the redirect below could go to an unchecked address.
  if (const auto problem = request_problem(request, client_id_); !problem.empty()) {
    return blocked(problem);
  }
  const std::string redirect_uri = value_of(request, "redirect_uri");
  std::vector<std::pair<std::string, std::string>> pairs;
  // The state is returned on both outcomes, and also when it is present but empty, which value_of
  // alone could not tell from absent.
  if (request.contains("state")) pairs.emplace_back("state", value_of(request, "state"));
  if (value_of(request, "decision") != "allow") {
    pairs.emplace_back("error", "access_denied");
    return redirect_to(redirect_uri + "?" + encode_form(pairs));
  }
  const std::string code = "4/" + random_hex(24);
  {
    std::lock_guard lock(mutex_);
    // The grant keeps what token must compare or repeat later: the redirect address, the
    // challenge, the nonce and the consenting address.
    grants_[code] =
        Grant{redirect_uri, value_of(request, "code_challenge"), value_of(request, "nonce"),
              value_of(request, "email"), Clock::now() + kCodeLifetime};
  }
  pairs.emplace_back("code", code);
  pairs.emplace_back("scope", kScope);
  return redirect_to(redirect_uri + "?" + encode_form(pairs));
}

WebsiteAnswer GoogleOAuth::token(const WebsiteCall& call) {
  const FormValues& form = call.form;
  if (value_of(form, "grant_type") != "authorization_code") {
    return token_error(400, "unsupported_grant_type",
                       "Invalid grant_type: " + value_of(form, "grant_type"));
  }
  if (value_of(form, "client_id") != client_id_) {
    return token_error(401, "invalid_client", "The OAuth client was not found.");
  }
  // The secret may be left out, in which case the code verifier below still has to match; a secret
  // that is sent must be right.
  if (form.contains("client_secret") &&
      !same_secret(value_of(form, "client_secret"), client_secret_)) {
    return token_error(401, "invalid_client", "Unauthorized");
  }
  // Held to the end, so finding and erasing a code is one step and two requests with the same code
  // cannot both succeed.
  std::lock_guard lock(mutex_);
  // A code is gone after its first use, whatever that use's outcome.
  const auto found = grants_.find(value_of(form, "code"));
  if (found == grants_.end()) return token_error(400, "invalid_grant", "Bad Request");
  // Copied because erase destroys the entry that found points to.
  const Grant grant = found->second;
  grants_.erase(found);
  // A code is already expired at exactly kCodeLifetime, 600 seconds after the decision.
  if (Clock::now() >= grant.expires) return token_error(400, "invalid_grant", "Bad Request");
  if (value_of(form, "redirect_uri") != grant.redirect_uri) {
    return token_error(400, "redirect_uri_mismatch", "Bad Request");
  }
  // S256: the base64url SHA-256 of the verifier must equal the challenge stored with the code. An
  // absent verifier is hashed as empty text.
  if (!same_secret(sha256_base64url(value_of(form, "code_verifier")), grant.challenge)) {
    return token_error(400, "invalid_grant", "Invalid code verifier.");
  }
  // Scripts are taken in the order they were queued, and just by requests that passed the checks
  // above, so a refused request leaves the queue alone. An empty queue means a normal answer with
  // an ID token.
  const GoogleTokenScript script = scripts_.empty() ? GoogleTokenScript::IdToken : scripts_.front();
  if (!scripts_.empty()) scripts_.pop_front();
  // The code is already erased here, so trying again with it gives invalid_grant too.
  if (script == GoogleTokenScript::LongRefusal) {
    return token_error(400, "invalid_grant",
                       "The authorization code could not be exchanged: " + std::string(400, 'x'));
  }
  Json tokens = {{"access_token", "ya29." + random_hex(24)},
                 {"expires_in", 3599},
                 {"scope", kScope},
                 {"token_type", "Bearer"}};
  if (script == GoogleTokenScript::NoIdToken) return json_answer_of(200, tokens);
  // The subject is "1" and the first 20 characters of the address's hash, 21 in all, so the same
  // address gets the same subject at each sign-in.
  GoogleIdentity identity{"1" + sha256_base64url(grant.email).substr(0, 20), grant.email,
                          client_id_, grant.nonce};
  const std::int64_t now = seconds_since_epoch();
  Json claims = {{"iss", "https://accounts.google.com"},
                 {"azp", client_id_},
                 {"aud", client_id_},
                 {"sub", identity.subject},
                 {"email", identity.email},
                 {"email_verified", true}};
  // The claim is left out when the request had no nonce. Json keeps insertion order, so it stands
  // before iat.
  if (!grant.nonce.empty()) claims["nonce"] = grant.nonce;
  claims["iat"] = now;
  claims["exp"] = now + 3600;
  const std::string id_token = id_token_for(claims);
  // Done after the claims have been filled, since identity is moved from here.
  identities_.emplace(id_token, std::move(identity));
  tokens["id_token"] = id_token;
  return json_answer_of(200, tokens);
}

void GoogleOAuth::script_token(GoogleTokenScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

void GoogleOAuth::set_account(std::string email) {
  std::lock_guard lock(mutex_);
  account_ = std::move(email);
}

// Returns a copy, which stays valid after the lock is released; nullopt for a token that was not
// issued here.
std::optional<GoogleIdentity> GoogleOAuth::identity(const std::string& id_token) const {
  std::lock_guard lock(mutex_);
  const auto found = identities_.find(id_token);
  if (found == identities_.end()) return std::nullopt;
  return found->second;
}

}  // namespace qv::local_service
