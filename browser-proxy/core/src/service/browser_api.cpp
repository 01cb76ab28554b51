/*
 * Asks the browser service for the account session, the server list and credentials, and calls an
 * exit directly for lease control. The first three go through request, which builds the URL, proof
 * and bearer, and then through send; leaseControl builds its own request from the credential and
 * uses send directly. send sets the timeout and turns a status outside 2xx into a BrowserAPIError,
 * so the callers decode plain text with read_record. An answer that can't be decoded is reported
 * with status 0, which no HTTP reply uses.
 */
#include "qv/browser_core/browser_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "qv/brand/brand.hpp"
#include "qv/browser_core/validation.hpp"
#include "qv/json/codec.hpp"

namespace qv::browser_core {
namespace {

constexpr auto kTimeout = std::chrono::milliseconds(8000);
constexpr const char* kUnexpected = "Unexpected response from Quorvel.";
constexpr const char* kNotAcknowledged = "The exit did not acknowledge the authorization window.";

struct Catalog {
  std::vector<Server> servers;
};

// Answer to a lease action. All three keys must be present, even for "close", where leaseControl
// doesn't compare expiresAt.
struct Ack {
  std::int64_t version = 0;
  std::string session;
  double expiresAt = 0;
};

// Reads `text` as the record with the reader's default settings; none when it does not.
template <class T>
std::optional<T> read_record(std::string_view text);

// Catalog and Ack are local to this namespace and are read key by key instead of through decode.
// An explicit specialisation has to be declared before its first use, so these two must stay above
// the callers.
template <>
std::optional<Catalog> read_record<Catalog>(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  Catalog catalog;
  auto reader = json::RecordReader::open(*value, "Catalog");
  if (!reader || !reader->required("servers", catalog.servers).finish()) return std::nullopt;
  return catalog;
}

template <>
std::optional<Ack> read_record<Ack>(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  Ack ack;
  auto reader = json::RecordReader::open(*value, "Ack");
  if (!reader || !reader->required("version", ack.version)
                      .required("session", ack.session)
                      .required("expiresAt", ack.expiresAt)
                      .finish()) {
    return std::nullopt;
  }
  return ack;
}

template <class T>
std::optional<T> read_record(std::string_view text) {
  auto read = decode<T>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

BrowserFailure unexpected_answer() {
  return BrowserAPIError::failed(kUnexpected, 0);
}

// Whether `host` can stand between "https://" and ":port" of a valid URL.
bool is_url_host(std::string_view host) {
  if (host.empty()) return false;
  // Rejects spaces, control characters, anything outside ASCII, and characters that could end the
  // host or start a path, query or user part: "a/b" and "a@b" both fail. A colon is let through.
  return std::ranges::none_of(host, [](unsigned char c) {
    return c <= 0x20 || c >= 0x7f ||
           std::string_view("/?#@\\\"<>{}|^`%").find(static_cast<char>(c)) !=
               std::string_view::npos;
  });
}

// The path must come without a leading slash: "base" and "v1" give "base/v1", while "/v1" would
// give two slashes.
std::string join(const std::string& base, const std::string& path) {
  if (!base.empty() && base.back() == '/') return base + path;
  return base + "/" + path;
}

}  // namespace

std::string user_message(const BrowserFailure& failure, std::string_view fallback) {
  if (const auto* api = std::get_if<BrowserAPIError>(&failure)) return api->message();
  if (const auto* qv = std::get_if<QVError>(&failure)) return qv->message();
  return std::string(fallback);
}

std::optional<std::string> service_message(std::string_view body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  // An error key settles the matter: if it isn't a string, message is not tried.
  const auto error = parsed.find("error");
  if (error != parsed.end()) {
    if (error->is_string()) return error->get<std::string>();
    return std::nullopt;
  }
  const auto message = parsed.find("message");
  if (message != parsed.end() && message->is_string()) return message->get<std::string>();
  return std::nullopt;
}

// Absent options are left out of the object rather than sent as null. Invalid UTF-8 is replaced,
// where the default handler would throw.
std::string CredentialRequest::body() const {
  nlohmann::ordered_json out{{"node", node}, {"mode", mode}};
  if (sessionNonce) out["sessionNonce"] = *sessionNonce;
  if (leaseKeyThumbprint) out["leaseKeyThumbprint"] = *leaseKeyThumbprint;
  if (identityEpoch) out["identityEpoch"] = *identityEpoch;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BrowserAPI::BrowserAPI(std::string baseURL, std::shared_ptr<HTTPTransport> transport,
                       std::optional<Prover> prover,
                       std::function<std::chrono::system_clock::time_point()> now,
                       std::shared_ptr<RandomSource> random)
    : baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      prover_(std::move(prover)),
      now_(std::move(now)),
      random_(std::move(random)) {}

std::string BrowserAPI::production() {
  return fmt::format("{}/browser", brand::kBrand.vpn_api_url);
}

// The timeout set here replaces whatever the request carried. A 2xx answer without a body is a
// failure, so success always comes with a string. Other statuses travel inside the error, where
// leaseControl looks for 421.
asio::awaitable<BrowserResult<std::string>> BrowserAPI::send(HttpRequest request,
                                                             bool unpooled) const {
  request.timeout = kTimeout;
  auto sending = unpooled ? transport_->sendUnpooled(std::move(request))
                          : transport_->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return unexpected(BrowserFailure(std::move(answer.error())));
  const auto status = answer->status;
  if (status >= 200 && status <= 299) {
    if (!answer->body) co_return unexpected(unexpected_answer());
    co_return std::move(*answer->body);
  }
  const auto message = answer->body ? service_message(*answer->body) : std::nullopt;
  if (status == 401) {
    co_return unexpected(
        BrowserFailure(BrowserAPIError::unauthorized(message.value_or("Please sign in again."))));
  }
  co_return unexpected(BrowserFailure(BrowserAPIError::failed(
      message.value_or(fmt::format("Service unavailable ({}).", status)), status)));
}

asio::awaitable<BrowserResult<std::string>> BrowserAPI::request(
    std::string path, base::SecureString token, std::optional<std::string> body) const {
  HttpRequest request;
  request.url = join(join(baseURL_, "v1"), path);
  // A body makes the call a POST, no body a GET; the next line repeats the choice as text for the
  // proof, so the two must agree.
  request.method = body ? api::http::Method::Post : api::http::Method::Get;
  const std::string_view method = body ? "POST" : "GET";
  if (prover_) {
    // Has to run before the token is moved into the bearer below, because it reads the token's
    // text.
    auto proof = (*prover_)(method, request.url, token.view());
    if (!proof) co_return unexpected(BrowserFailure(std::move(proof.error())));
    request.headers.emplace_back("X-Quorvel-Proof", std::move(*proof));
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  request.bearer = std::move(token);
  auto sending = send(std::move(request), false);
  co_return co_await std::move(sending);
}

asio::awaitable<BrowserResult<Account>> BrowserAPI::session(base::SecureString token) const {
  auto asking = request("session", std::move(token), std::nullopt);
  auto text = co_await std::move(asking);
  if (!text) co_return unexpected(std::move(text.error()));
  auto account = read_record<Account>(*text);
  if (!account) co_return unexpected(unexpected_answer());
  co_return std::move(*account);
}

asio::awaitable<BrowserResult<std::vector<Server>>> BrowserAPI::servers(
    base::SecureString token) const {
  auto asking = request("servers", std::move(token), std::nullopt);
  auto text = co_await std::move(asking);
  if (!text) co_return unexpected(std::move(text.error()));
  auto catalog = read_record<Catalog>(*text);
  if (!catalog) co_return unexpected(unexpected_answer());
  // Exactly 100 servers still pass, 101 fail. One server that validateServer rejects fails the
  // whole list, so no partial catalogue is returned.
  if (catalog->servers.size() > 100) {
    co_return unexpected(BrowserFailure(BrowserAPIError::failed("Invalid server catalog.", 0)));
  }
  for (const auto& server : catalog->servers) {
    if (auto valid = validateServer(server); !valid) {
      co_return unexpected(BrowserFailure(std::move(valid.error())));
    }
  }
  co_return std::move(catalog->servers);
}

asio::awaitable<BrowserResult<Credential>> BrowserAPI::credential(base::SecureString token,
                                                                  CredentialRequest asked) const {
  auto asking = request("credentials", std::move(token), asked.body());
  auto text = co_await std::move(asking);
  if (!text) co_return unexpected(std::move(text.error()));
  auto credential = read_record<Credential>(*text);
  // The reply text holds the password, so it is overwritten once decoded, and before the check so
  // that an undecodable reply is wiped too.
  base::wipe(text->data(), text->size());
  if (!credential) co_return unexpected(unexpected_answer());
  // The nonce becomes the one asked with, or none if none was asked, whatever the reply said.
  credential->sessionNonce = asked.sessionNonce;
  co_return std::move(*credential);
}

// Posts action to the host and port in the credential, with its password as the bearer and as
// input to the proof. Success needs an acknowledgement that matches the credential, not just a 2xx
// status.
asio::awaitable<BrowserResult<void>> BrowserAPI::leaseControl(
    Credential credential, std::string action, std::optional<ProofKey> sessionKey) const {
  const std::string url =
      fmt::format("https://{}:{}/v1/lease/{}", credential.host, credential.port, action);
  // The URL above is only text until this check passes; nothing is sent for an empty host or a
  // port such as 0 or 65536.
  if (!is_url_host(credential.host) || credential.port < 1 || credential.port > 65535) {
    co_return unexpected(BrowserFailure(BrowserAPIError::failed(kNotAcknowledged, 0)));
  }
  HttpRequest request;
  request.method = api::http::Method::Post;
  request.url = url;
  if (sessionKey) {
    auto proof = sessionKey->proof("POST", url, credential.password, now_(), random_->uuid());
    if (!proof) co_return unexpected(BrowserFailure(std::move(proof.error())));
    request.headers.emplace_back("X-Quorvel-Proof", std::move(*proof));
  }
  request.headers.emplace_back("X-Quorvel-Account", credential.username);
  request.bearer = base::SecureString(credential.password);
  // Copied here because the next call moves request away; the copy carries the same headers, proof
  // and bearer.
  HttpRequest retry = request;
  auto sending = send(std::move(request), false);
  auto text = co_await std::move(sending);
  if (!text) {
    const auto* api = std::get_if<BrowserAPIError>(&text.error());
    // 421 is HTTP's Misdirected Request, which a client may retry over a different connection.
    // Only that status gets a second try, just once and through sendUnpooled; if that fails too,
    // the check below returns its error.
    if (api && api->kind() == BrowserAPIError::Kind::failed && api->status() == 421) {
      auto again = send(std::move(retry), true);
      text = co_await std::move(again);
    }
  }
  if (!text) co_return unexpected(std::move(text.error()));
  const auto ack = read_record<Ack>(*text);
  if (!ack) co_return unexpected(unexpected_answer());
  // The credential must have a session and the reply must name the same one. Except for "close",
  // expiresAt must be exactly equal as well, so a reply even one second off the credential's time
  // is refused.
  const bool matches = ack->version == 1 && credential.session &&
                       ack->session == *credential.session &&
                       (action == "close" || ack->expiresAt == credential.expiresAt);
  if (!matches) co_return unexpected(BrowserFailure(BrowserAPIError::failed(kNotAcknowledged, 0)));
  co_return BrowserResult<void>{};
}

}  // namespace qv::browser_core
