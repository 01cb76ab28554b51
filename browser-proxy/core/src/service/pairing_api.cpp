/*
 * Talks to the service that pairs a device: one call asks for a device code, and repeated polls
 * tell whether the user has approved it. Both encode a JSON body and go through a shared POST
 * helper, which turns transport errors and non-2xx answers into a PairingFailure. The PairingStart
 * from the first call supplies the codes for each poll. The start answer is read strictly and its
 * sign-in link must match the base URL's origin, while a poll answer is read leniently.
 */
#include "qv/browser_core/pairing_api.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "qv/brand/brand.hpp"
#include "qv/browser_core/browser_api.hpp"
#include "qv/json/codec.hpp"

namespace qv::browser_core {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port as written; none when the text is no URL.
std::optional<std::array<std::optional<std::string>, 3>> origin_of(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::array<std::optional<std::string>, 3> out;
  const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  // A part the URL lacks stays empty and so equals only another missing part. With no flags given,
  // libcurl does not fill in a default port.
  for (std::size_t i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(url.get(), parts[i], &part, 0) == CURLUE_OK && part) {
      out[i] = part;
      // libcurl allocated this text; it has been copied into the array by now.
      curl_free(part);
    }
  }
  // libcurl lower-cases neither; it may lower-case the scheme, so take it from the text.
  if (out[0]) out[0] = copy.substr(0, copy.find(':'));
  return out;
}

// Puts exactly one slash between the two when the base ends in at most one and the path starts
// with none: "b" and "b/" both join "p" to "b/p".
std::string join(const std::string& base, const std::string& path) {
  if (!base.empty() && base.back() == '/') return base + path;
  return base + "/" + path;
}

std::optional<PairingStart> read_start(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  PairingStart start;
  // The chained reads are judged together by finish(), so one bad or missing field discards the
  // whole record.
  auto reader = json::RecordReader::open(*value, "PairingStart");
  if (!reader || !reader->required("deviceCode", start.deviceCode)
                      .required("userCode", start.userCode)
                      .required("expiresIn", start.expiresIn)
                      .required("interval", start.interval)
                      .required("verificationUriComplete", start.verificationUriComplete)
                      .finish()) {
    return std::nullopt;
  }
  return start;
}

}  // namespace

// Compares the parts as text, so a link with ":443" differs from a base without a port, and hosts
// that differ in letter case do not match. Two texts that are no URLs do not count as equal
// either.
bool same_origin(std::string_view link, std::string_view base) {
  const auto a = origin_of(link);
  const auto b = origin_of(base);
  return a && b && *a == *b;
}

PairingAPI::PairingAPI(std::string baseURL, std::shared_ptr<HTTPTransport> transport)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)) {}

std::string PairingAPI::website() {
  return std::string(brand::kBrand.website_url);
}

// Gives the body of a 2xx answer, or empty text if it had none. For other statuses the service's
// own message is preferred; without one, a 503 reads "Service unavailable (503)."
asio::awaitable<Result<std::string, PairingFailure>> PairingAPI::post(std::string path,
                                                                      std::string body) const {
  HttpRequest request;
  request.method = api::http::Method::Post;
  request.url = join(baseURL_, path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  // Eight seconds. CurlTransport keys its clients by timeout, so pairing calls made through it
  // share one.
  request.timeout = std::chrono::milliseconds(8000);
  auto sending = transport_->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return unexpected(PairingFailure(std::move(answer.error())));
  if (answer->status >= 200 && answer->status <= 299) co_return answer->body.value_or("");
  const auto message = answer->body ? service_message(*answer->body) : std::nullopt;
  co_return unexpected(PairingFailure(
      QVError(message.value_or(fmt::format("Service unavailable ({}).", answer->status)))));
}

asio::awaitable<Result<PairingStart, PairingFailure>> PairingAPI::start(
    std::string fingerprint, std::string deviceName, std::string appVersion,
    std::string keyThumbprint) const {
  const nlohmann::json body{{"deviceFingerprint", fingerprint},
                            {"deviceName", deviceName},
                            {"osInfo", "Browser extension"},
                            {"appVersion", appVersion},
                            {"deviceKeyThumbprint", keyThumbprint}};
  // With the replace handler, bytes that are not UTF-8, say in a device name, become replacement
  // characters; the default handler would throw.
  auto posting = post("api/auth/device-code",
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto text = co_await std::move(posting);
  if (!text) co_return unexpected(std::move(text.error()));
  auto start = read_start(*text);
  if (!start) co_return unexpected(PairingFailure(QVError("Unexpected response from Quorvel.")));
  // The user is sent to this link to sign in, so a link to another scheme, host or port ends the
  // pairing here.
  if (!same_origin(start->verificationUriComplete, baseURL_)) {
    co_return unexpected(PairingFailure(QVError("Invalid sign-in destination.")));
  }
  co_return std::move(*start);
}

// Fails only when the POST fails. An answer that makes no sense counts as pending, so the caller
// can poll again instead of giving up.
asio::awaitable<Result<PairingPoll, PairingFailure>> PairingAPI::poll(PairingStart start) const {
  const nlohmann::json body{{"deviceCode", start.deviceCode}, {"userCode", start.userCode}};
  auto posting = post("api/auth/device-code/poll",
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto text = co_await std::move(posting);
  if (!text) co_return unexpected(std::move(text.error()));
  // Parsing without exceptions yields a discarded value for bad text. That is no object, so it
  // becomes an empty one, has no status and ends as pending.
  auto answer = nlohmann::json::parse(*text, nullptr, false);
  if (!answer.is_object()) answer = nlohmann::json::object();
  const auto status = answer.find("status");
  const std::string state =
      status != answer.end() && status->is_string() ? status->get<std::string>() : "";
  if (state == "approved") {
    const auto token = answer.find("token");
    // Approval counts only with a non-empty token; otherwise the pairing remains pending.
    if (token != answer.end() && token->is_string() &&
        !token->get_ref<const std::string&>().empty()) {
      co_return PairingPoll{PairingPoll::approved{token->get<std::string>()}};
    }
    co_return PairingPoll{PairingPoll::pending{}};
  }
  if (state == "expired" || state == "denied") co_return PairingPoll{PairingPoll::ended{}};
  const auto interval = answer.find("interval");
  // A new interval is taken only from a JSON integer: 5 is passed on, while 5.0 or "5" leaves
  // pending at its default.
  if (interval != answer.end() && interval->is_number_integer()) {
    co_return PairingPoll{PairingPoll::pending{interval->get<std::int64_t>()}};
  }
  co_return PairingPoll{PairingPoll::pending{}};
}

}  // namespace qv::browser_core
