/*
 * Serves the browser side of signing in: an Apple page, account forms for sign-in and sign-up, and
 * approval of a QR code. A request is reduced to a WebsiteCall, offered to the Google endpoints
 * first and then matched by path. GET shows a form whose hidden fields carry the app's values, and
 * POST acts on them and leads back to the app by a link or a loopback redirect. Apple and QR
 * actions need the BrowserSignIns object to be set beforehand and answer 503 without it.
 */
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "website_sign_in_pages.hpp"

namespace qv::local_service {
namespace {

constexpr std::string_view kApplePath = "/api/auth/oauth/apple";
constexpr std::string_view kQrPrefix = "/qr/";
constexpr std::string_view kAppScheme = "vpnapp";
constexpr const char* kAppleAccount = "apple.user@privaterelay.appleid.test";

// What the app's sign-in page address carries, handed on by the form.
const std::vector<std::string> kDeviceNames = {
    "source",     "deviceName", "osInfo", "hardwareId", "deviceFingerprint",
    "appVersion", "lang",       "state"};
// The challenge, port and state must survive from the page's address to the POST, since nothing is
// stored between the two requests.
const std::vector<std::string> kAppleNames = {"source", "challenge", "lang", "loopbackPort",
                                              "loopbackState"};

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// True for empty text as well, so callers check the length or emptiness themselves.
bool is_base64url(std::string_view text) {
  return std::ranges::all_of(
      text, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; });
}

// A PKCE S256 challenge: 43 base64url characters.
bool is_challenge(std::string_view text) {
  // A SHA-256 digest has 32 bytes, which is 43 base64url characters without padding.
  return text.size() == 43 && is_base64url(text);
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number from 1 to 65535. "8080x" fails because end stops at the "x",
  // "70000" because of the range, and "" through error.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Where the Apple page sends the browser back: the app's loopback listener.
std::string loopback_url(std::uint16_t port, const std::string& result_name,
                         const std::string& result, const std::string& state) {
  // The result name is "code" or "error". encode_form keeps a state with "&" or "=" in it from
  // changing the other pairs.
  return "http://127.0.0.1:" + std::to_string(port) + "/apple?" +
         encode_form({{result_name, result}, {"state", state}});
}

// Escapes the address for the attribute, so the "&" between its pairs becomes "&amp;", which the
// browser turns back. The id is inserted as given.
std::string link(const std::string& id, const std::string& href, std::string_view text) {
  return "<p><a id=\"" + id + "\" href=\"" + escape_html(href) + "\">" + escape_html(text) +
         "</a></p>";
}

WebsiteAnswer unavailable() {
  return html_page(503, "Sign-in is not available right now", "<p>Please try again later.</p>");
}

WebsiteCall website_call(const httplib::Request& request) {
  WebsiteCall call{
      request.method, request.path, lower_ascii(request.get_header_value("Host")), {}, {}};
  // An IPv6 host contains colons, so it is cut after the bracket: "[::1]:8080" becomes "[::1]".
  // Other hosts are cut at the first colon, so "LocalHost:8080" becomes "localhost".
  if (call.host.starts_with('[')) {
    call.host = call.host.substr(0, call.host.find(']') + 1);
  } else {
    call.host = call.host.substr(0, call.host.find(':'));
  }
  // Taken from the raw target so that decode_form does the decoding and its rule for repeated
  // names holds for queries and bodies alike.
  if (const auto mark = request.target.find('?'); mark != std::string::npos) {
    call.query = decode_form(std::string_view(request.target).substr(mark + 1));
  }
  // A prefix test, because the type may be followed by a parameter such as "; charset=utf-8".
  if (request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    call.form = decode_form(request.body);
  }
  return call;
}

}  // namespace

WebsiteSignInPages::WebsiteSignInPages(AccountApi& accounts)
    : accounts_(accounts), google_(accounts.google_client_id(), accounts.google_client_secret()) {}

bool WebsiteSignInPages::serve(const httplib::Request& request, httplib::Response& response) {
  auto answered = answer(website_call(request));
  // Nothing has been written to the response yet, so the caller can still handle the request in
  // another way.
  if (!answered) return false;
  response.status = answered->status;
  if (!answered->location.empty()) response.set_header("Location", answered->location);
  // Pages carry codes and tokens.
  response.set_header("Cache-Control", "no-store");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_content(answered->body, answered->content_type);
  return true;
}

std::optional<WebsiteAnswer> WebsiteSignInPages::answer(const WebsiteCall& call) {
  // Google's endpoints are told apart by host, so they come before the path checks, which ignore
  // the host.
  if (auto google = google_.answer(call)) return google;
  if (call.path == kApplePath) {
    if (call.method == "GET") return apple_page(call);
    if (call.method == "POST") return apple_return(call);
    return html_page(405, "Method Not Allowed", {});
  }
  // Both account pages share their handlers, and sign_up selects the texts, the extra name field
  // and the account call.
  for (const bool sign_up : {false, true}) {
    if (call.path != (sign_up ? "/signup" : "/signin")) continue;
    if (call.method == "GET") return account_form(call, sign_up);
    if (call.method == "POST") return account_done(call, sign_up);
    return html_page(405, "Method Not Allowed", {});
  }
  // The last candidate; its nullopt for a path outside /qr/ becomes the answer for the whole call.
  return qr_page(call);
}

void WebsiteSignInPages::use_browser_sign_ins(std::shared_ptr<BrowserSignIns> sign_ins) {
  std::lock_guard lock(mutex_);
  sign_ins_ = std::move(sign_ins);
}

// Queues how a coming Apple return ends; apple_return takes the scripts in order.
void WebsiteSignInPages::script_apple(AppleScript script) {
  std::lock_guard lock(mutex_);
  apple_scripts_.push_back(std::move(script));
}

std::shared_ptr<BrowserSignIns> WebsiteSignInPages::sign_ins() const {
  // The copied pointer keeps the object alive for the caller even if use_browser_sign_ins replaces
  // it meanwhile.
  std::lock_guard lock(mutex_);
  return sign_ins_;
}

WebsiteAnswer WebsiteSignInPages::apple_page(const WebsiteCall& call) const {
  // Just the challenge is checked here. Whether a port is needed depends on the script, which is
  // not taken until the form is posted.
  if (!is_challenge(value_of(call.query, "challenge"))) {
    return html_page(400, "This sign-in link is not valid", "<p>Start again in the app.</p>");
  }
  return html_page(200, "Sign in with Apple",
                   "<form method=\"post\" action=\"" + std::string(kApplePath) + "\">" +
                       hidden_fields(call.query, kAppleNames) +
                       "<label>Apple ID <input name=\"email\" value=\"" + kAppleAccount +
                       "\"></label><button>Continue with Apple</button></form>");
}

WebsiteAnswer WebsiteSignInPages::apple_return(const WebsiteCall& call) {
  const std::string challenge = value_of(call.form, "challenge");
  const std::string state = value_of(call.form, "loopbackState");
  const auto port = port_of(value_of(call.form, "loopbackPort"));
  // Checked before the queue is touched, so a bad challenge does not use up a script.
  if (!is_challenge(challenge)) {
    return html_page(400, "This sign-in link is not valid", "<p>Start again in the app.</p>");
  }
  // Stays at its default values when nothing is queued.
  AppleScript script;
  {
    std::lock_guard lock(mutex_);
    if (!apple_scripts_.empty()) {
      script = std::move(apple_scripts_.front());
      apple_scripts_.pop_front();
    }
  }
  // Link returns through the app's own address scheme, so it works without a port. The other ways
  // may build a loopback address, and this check is what allows *port to be read below.
  const bool needs_loopback = script.way != AppleReturn::Link;
  if (needs_loopback && !port) {
    return html_page(400, "This sign-in link is not valid", "<p>Start again in the app.</p>");
  }
  // Answered before any code is issued, so a scripted error does not need BrowserSignIns.
  if (script.way == AppleReturn::Error) {
    return redirect_to(loopback_url(*port, "error", script.error, state));
  }
  const auto sign_ins = this->sign_ins();
  if (!sign_ins) return unavailable();
  std::string email = value_of(call.form, "email");
  if (email.empty()) email = kAppleAccount;
  // The code is requested for this challenge and address. Without one the page reports a failure
  // and the browser is not sent back to the app.
  const auto code = sign_ins->issue_browser_code(challenge, email);
  if (!code) {
    return html_page(502, "Apple sign-in didn't work", "<p>Please try again.</p>");
  }
  if (script.way == AppleReturn::Loopback) {
    return redirect_to(loopback_url(*port, "code", *code, state));
  }
  // Link and Both end on a page with a link to the app instead of a redirect.
  std::string body =
      link("app-link", std::string(kAppScheme) + "://auth/app?" + encode_form({{"code", *code}}),
           "Open Quorvel");
  // Both offers the same code a second time through the loopback listener, for a browser that
  // cannot open the app.
  if (script.way == AppleReturn::Both) {
    body += link("loopback-link", loopback_url(*port, "code", *code, state),
                 "Continue in this browser");
  }
  return html_page(200, "Open Quorvel", body);
}

WebsiteAnswer WebsiteSignInPages::account_form(const WebsiteCall& call, bool sign_up,
                                               const std::string& problem, int status) const {
  // A first visit has its values in the query. After a refused POST they are in the body, so the
  // form is shown again with the address and the device values kept; the name and password must be
  // typed again.
  const FormValues& values = call.method == "GET" ? call.query : call.form;
  const std::string action = sign_up ? "/signup" : "/signin";
  std::string fields = "<label>E-mail <input name=\"email\" type=\"email\" value=\"" +
                       escape_html(value_of(values, "email")) + "\"></label>";
  if (sign_up) fields += "<label>Name <input name=\"fullName\"></label>";
  fields += "<label>Password <input name=\"password\" type=\"password\"></label>";
  // The problem text is escaped and placed above the form; on a first visit nothing is shown.
  const std::string shown =
      problem.empty() ? std::string() : "<p id=\"problem\">" + escape_html(problem) + "</p>";
  return html_page(status, sign_up ? "Create your Quorvel account" : "Sign in to Quorvel",
                   shown + "<form method=\"post\" action=\"" + action + "\">" +
                       hidden_fields(values, kDeviceNames) + fields + "<button>" +
                       (sign_up ? "Create account" : "Sign in") + "</button></form>");
}

WebsiteAnswer WebsiteSignInPages::account_done(const WebsiteCall& call, bool sign_up) {
  const FormValues& form = call.form;
  const SigningDevice device{value_of(form, "deviceFingerprint"), value_of(form, "deviceName"),
                             value_of(form, "osInfo")};
  // The app puts the fingerprint into the page's address. Without it there is no device to sign
  // in, so the account calls are not made.
  if (device.fingerprint.empty()) {
    return html_page(400, "Open this page from the Quorvel app",
                     "<p>The app starts signing in on this page.</p>");
  }
  const std::string email = value_of(form, "email");
  const std::string password = value_of(form, "password");
  auto token = sign_up
                   ? accounts_.website_sign_up(email, value_of(form, "fullName"), password, device)
                   : accounts_.website_sign_in(email, password, device);
  // Shows the form again with the refusal's own status, for example 409 when the address is
  // already taken.
  if (!token) return account_form(call, sign_up, token.error().text, token.error().status);
  std::vector<std::pair<std::string, std::string>> pairs = {{"token", *token}};
  // The state goes back to the app when it was sent, even if it is empty.
  if (form.contains("state")) pairs.emplace_back("state", value_of(form, "state"));
  return html_page(200, "You're signed in",
                   link("open-app", std::string(kAppScheme) + "://auth/done?" + encode_form(pairs),
                        "Open Quorvel"));
}

std::optional<WebsiteAnswer> WebsiteSignInPages::qr_page(const WebsiteCall& call) {
  if (!call.path.starts_with(kQrPrefix)) return std::nullopt;
  // Splits the rest at its first slash: "/qr/abc/approve" gives the code "abc" and the action
  // "approve". "/qr/abc" and "/qr/abc/" both give an empty action, which means the question page.
  std::string_view rest = std::string_view(call.path).substr(kQrPrefix.size());
  const auto slash = rest.find('/');
  const std::string code(rest.substr(0, slash));
  const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // The character check also lets the code go into the form addresses below without escaping. A
  // further slash, as in "/qr/abc/approve/x", ends up in the action and gives 404.
  if (code.empty() || !is_base64url(code) ||
      (action != "" && action != "approve" && action != "deny")) {
    return html_page(404, "Not Found", {});
  }
  if (action.empty()) {
    // A GET just shows the question. Approving and denying need a POST, so opening the scanned
    // address decides nothing.
    if (call.method != "GET") return html_page(405, "Method Not Allowed", {});
    const std::string base = std::string(kQrPrefix) + code;
    return html_page(200, "Sign in on your computer?",
                     "<p>Quorvel on a computer asks to sign in to your account.</p>"
                     "<form method=\"post\" action=\"" +
                         base +
                         "/approve\"><button>Approve</button></form>"
                         "<form method=\"post\" action=\"" +
                         base + "/deny\"><button>Deny</button></form>");
  }
  if (call.method != "POST") return html_page(405, "Method Not Allowed", {});
  const auto sign_ins = this->sign_ins();
  if (!sign_ins) return unavailable();
  const bool approve = action == "approve";
  // False from either call is shown as a code that is no longer valid, with the advice to scan a
  // new one.
  if (!(approve ? sign_ins->approve_qr(code) : sign_ins->deny_qr(code))) {
    return html_page(404, "This code is no longer valid",
                     "<p>Scan the new code on your computer.</p>");
  }
  return html_page(200, approve ? "Sign-in approved" : "Sign-in declined",
                   "<p>You can go back to your computer.</p>");
}

}  // namespace qv::local_service
