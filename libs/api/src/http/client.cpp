/*
 * Runs HTTP requests over libcurl, with one easy handle and one multi handle per call. Both send
 * and stream go through run_transfer, which builds the header lines, resolves the host through the
 * hook if there is one, sets the options and drives the transfer until it ends or is cancelled.
 * The callbacks record what happened in a Transfer, because libcurl reports a stop by a callback
 * only as a general error. Then answer_of or stream reads that record to tell a refusal, an
 * unwanted body and a real failure apart.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stop_token>

#include "http/curl_support.hpp"
#include "http/hook_resolution.hpp"
#include "qv/api/http.hpp"
#include "qv/base/socket_mark.hpp"
#include "url/parsed_url.hpp"

namespace qv::api::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long each phase may still take, measured from the start of `send`.
struct Budget {
  Clock::time_point started = Clock::now();
  std::optional<milliseconds> connect;
  std::optional<milliseconds> total;

  // The earlier of the two deadlines, for work done before libcurl starts.
  std::optional<Clock::time_point> first_deadline() const {
    // Example: connect 3000 ms and total 2000 ms give started + 2000 ms; with neither set there is
    // no deadline.
    std::optional<milliseconds> first = connect;
    if (total && (!first || *total < *first)) first = total;
    if (!first) return std::nullopt;
    return started + *first;
  }
  std::optional<milliseconds> shortest() const {
    if (connect && total) return std::min(*connect, *total);
    return connect ? connect : total;
  }
  // What is left of `limit`, at least 1 ms (0 would mean "no limit" to libcurl).
  static long left(std::optional<milliseconds> limit, Clock::time_point started) {
    if (!limit) return 0;
    // Example: a limit of 5000 ms with 5200 ms spent leaves -200, which becomes 1, so an exhausted
    // budget still times out almost at once.
    auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    return std::max<long>(1, static_cast<long>((*limit - spent).count()));
  }
};

// The state one transfer's callbacks share with `send`.
struct Transfer {
  // libcurl holds raw pointers to this object and to its error buffer, so a Transfer must stay in
  // place until the transfer has ended.
  curl::Easy easy_handle;
  CURL* easy = nullptr;
  bool read_success_body = true;
  // Set at the blank line that ends the final answer's head; header lines after that are trailers,
  // and a later failure still has a status to report.
  bool head_done = false;
  bool body_dropped = false;
  long status = 0;
  // Not set for a streamed transfer, whose body on_body hands on without a limit.
  std::size_t max_body = 0;
  std::size_t max_head = 0;
  std::size_t head_bytes = 0;
  std::string body;
  // Why the transfer was ended early: an answer past one of the limits.
  std::optional<std::string> refused;
  bool body_too_large = false;
  std::array<char, CURL_ERROR_SIZE> error{};
  // A streamed transfer: the answer goes to `receiver`, the request body comes from `source`.
  const StreamReceiver* receiver = nullptr;
  const BodySource* source = nullptr;
  bool receiver_stopped = false;
  Head head;
  // The piece last taken from source, with piece_offset telling how much of it libcurl already
  // has; when the offset equals the size, a new piece is due.
  std::string piece;
  std::size_t piece_offset = 0;
  std::uint64_t taken = 0;  // bytes of the body taken from `source`
};

// Uses the largest unit that divides evenly: 2048 gives "2 KiB", 1536 gives "1536 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR, so
// the reason is stored in the transfer first.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->receiver != nullptr) {
    // Without on_chunk the bytes are discarded and the transfer goes on.
    if (transfer->receiver->on_chunk && !transfer->receiver->on_chunk({data, size * count})) {
      transfer->receiver_stopped = true;
      return 0;
    }
    return size * count;
  }
  // The body never grows past max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // held, 2 more bytes fit, but 3 are refused whole.
  if (size * count > transfer->max_body - transfer->body.size()) {
    transfer->refused =
        fmt::format("the answer's body is larger than {}", size_text(transfer->max_body));
    transfer->body_too_large = true;
    return 0;
  }
  transfer->body.append(data, size * count);
  return size * count;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Keeps one line of a head: a status line starts the head afresh (an interim answer's lines
// are not the final answer's), a "name: value" line is added.
void note_header_line(Head& head, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head.headers.clear();
    return;
  }
  // Only the first colon separates, so "X-Time: 10:30" keeps "10:30" as its value. Repeated names
  // stay separate entries in order of arrival.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                            std::string(trimmed(line.substr(colon + 1))));
}

// Fills libcurl's send buffer from the body source, piece by piece.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const BodySource& source = *transfer->source;
  const std::size_t room = size * count;
  std::size_t written = 0;
  while (written < room) {
    // After an empty piece this holds again and the next one is fetched, so an empty piece does
    // not end the body.
    if (transfer->piece_offset == transfer->piece.size()) {
      // At the declared length the source is not asked again; a call that then writes 0 bytes
      // tells libcurl the body is complete.
      if (transfer->taken == source.length) break;
      auto next = source.next ? source.next() : std::nullopt;
      if (!next) {
        transfer->refused = "the request body ended before its declared length";
        return CURL_READFUNC_ABORT;
      }
      // taken never exceeds length, so this cannot wrap. With a length of 10 and 6 taken, a piece
      // of 5 is refused before any of it is copied.
      if (next->size() > source.length - transfer->taken) {
        transfer->refused = "the request body is longer than its declared length";
        return CURL_READFUNC_ABORT;
      }
      transfer->taken += next->size();
      transfer->piece = std::move(*next);
      transfer->piece_offset = 0;
      continue;
    }
    const std::size_t part =
        std::min(room - written, transfer->piece.size() - transfer->piece_offset);
    std::memcpy(buffer + written, transfer->piece.data() + transfer->piece_offset, part);
    transfer->piece_offset += part;
    written += part;
  }
  return written;
}

// Notes the end of a final answer's head; ends the transfer there when a success body is
// not wanted (returning less than given makes libcurl stop).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Counts every head of the transfer (interim answers, trailers) against one limit.
  transfer->head_bytes += line.size();
  if (transfer->head_bytes > transfer->max_head) {
    transfer->refused =
        fmt::format("the answer's head is larger than {}", size_text(transfer->max_head));
    return 0;
  }
  if (line != "\r\n" && line != "\n") {
    // Once the head is done these lines are trailers, which are counted above but not added to the
    // head.
    if (transfer->receiver != nullptr && !transfer->head_done)
      note_header_line(transfer->head, line);
    return size * count;
  }
  // libcurl has parsed the status line by now, so the code belongs to the head that this blank
  // line ends.
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || transfer->head_done) return size * count;  // interim answer or trailers
  transfer->head_done = true;
  transfer->status = status;
  if (transfer->receiver != nullptr) {
    transfer->head.status = static_cast<std::uint16_t>(status);
    if (transfer->receiver->on_head && !transfer->receiver->on_head(transfer->head)) {
      transfer->receiver_stopped = true;
      return 0;
    }
    return size * count;
  }
  // A status of 300 or more keeps its body even when a success body is unwanted, since it may
  // explain the error.
  if (!transfer->read_success_body && status <= 299) {
    transfer->body_dropped = true;
    return 0;
  }
  return size * count;
}

// Looks for CR, LF and NUL and no other control characters: the first two would end a header line,
// and the last would cut the C string that libcurl reads.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Sets libcurl options one after another; the first failure is kept.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  // curl_easy_setopt is variadic and does not convert its argument, so value must have the exact
  // type the option expects: a long such as 1L, or curl_off_t for the _LARGE sizes.
  template <class T>
  Options& set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// Marks every socket libcurl opens for a transfer; `client` is the mark.
int mark_socket(void* client, curl_socket_t fd, curlsocktype) {
  // The pointer leads into Settings, which must outlive the transfer. The error return makes
  // libcurl give up the connection, so a socket that could not be marked is not used.
  const auto mark = *static_cast<const std::uint32_t*>(client);
  if (!base::mark_socket(fd, mark)) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

// The options every transfer of a client carries.
CURLcode apply_settings(CURL* easy, const Settings& settings, const Budget& budget) {
  Options options(easy);
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters in a program with
  // several threads. Redirects are not followed but come back to the caller as answers.
  options.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, Budget::left(budget.connect, budget.started))
      .set(CURLOPT_TIMEOUT_MS, Budget::left(budget.total, budget.started));
  if (!settings.user_agent.empty()) options.set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.socket_mark) {
    options.set(CURLOPT_SOCKOPTFUNCTION, &mark_socket)
        .set(CURLOPT_SOCKOPTDATA, const_cast<std::uint32_t*>(&*settings.socket_mark));
  }
  return options.code();
}

// The host and port that a request to `url` connects to, when the hook must resolve it.
Result<std::optional<std::pair<std::string, long>>, ApiError> hook_target(const std::string& url) {
  auto parsed = ParsedUrl::parse(url);
  if (!parsed) {
    return unexpected(
        ApiError::request_failed(curl::failure_text(CURLE_URL_MALFORMAT, parsed.error())));
  }
  auto host = parsed->host();
  auto port = parsed->port_or_default();
  if (!host || !port) {
    return unexpected(ApiError::request_failed(curl::failure_text(CURLE_URL_MALFORMAT)));
  }
  unsigned char address[16];
  // An IPv6 address stands in brackets in a URL, and inet_pton accepts IPv4 only in the full
  // dotted form. The empty optional returned for a literal means there is nothing to resolve and
  // is not an error.
  const bool literal = host->starts_with('[') || inet_pton(AF_INET, host->c_str(), address) == 1;
  if (literal) return std::nullopt;
  return std::pair{*host, *port};
}

// Runs the transfer until it ends or `stop` is requested.
Result<CURLcode, ApiError> run(CURL* easy, std::stop_token stop) {
  // The multi interface serves even a single transfer because its wait can be woken from another
  // thread. The order of the locals matters, as they are destroyed in reverse: first wake, whose
  // destructor waits for a callback in progress, then detach, then multi.
  curl::Multi multi(curl_multi_init());
  if (!multi) return unexpected(ApiError::request_failed(curl::failure_text(CURLE_OUT_OF_MEMORY)));
  if (auto mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK) {
    return unexpected(ApiError::request_failed(curl_multi_strerror(mc)));
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};
  // Wakes the poll below; curl_multi_wakeup may be called from any thread.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  for (;;) {
    int running = 0;
    if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return unexpected(ApiError::request_failed(curl_multi_strerror(mc)));
    }
    // Checked before the result is looked at, so a cancelled request yields an error even if it
    // has just finished.
    if (stop.stop_requested()) return unexpected(curl::cancelled());
    if (running == 0) break;
    // A wakeup sent before the poll begins is not lost; it makes the poll return at once.
    if (auto mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return unexpected(ApiError::request_failed(curl_multi_strerror(mc)));
    }
  }
  int queued = 0;
  // The message is read while the handle is still attached, since removing the handle makes the
  // message invalid.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return unexpected(ApiError::request_failed(curl::failure_text(CURLE_RECV_ERROR)));
}

}  // namespace

namespace {

ApiError out_of_memory() {
  return ApiError::request_failed(curl::failure_text(CURLE_OUT_OF_MEMORY));
}

// The request's header lines; a value that could end its line is refused.
Result<void, ApiError> add_headers(const Request& request, const Settings& settings,
                                   curl::Slist& lines) {
  // The agent is set as an option in apply_settings, but it also ends up in a header line and so
  // gets the same check.
  if (has_control_character(settings.user_agent)) {
    return unexpected(ApiError::request_failed("invalid value of the header \"User-Agent\""));
  }
  for (const auto& [name, value] : request.headers) {
    if (has_control_character(name) || has_control_character(value)) {
      return unexpected(
          ApiError::request_failed(fmt::format("invalid value of the header {:?}", name)));
    }
    if (!lines.append(fmt::format("{}: {}", name, value))) return unexpected(out_of_memory());
  }
  if (!request.bearer_token.empty()) {
    if (has_control_character(request.bearer_token.view())) {
      return unexpected(ApiError::request_failed("invalid value of the header \"Authorization\""));
    }
    base::SecureString line("Authorization: Bearer ");
    line.append(request.bearer_token.view());
    if (!lines.append(line.c_str())) return unexpected(out_of_memory());
  }
  if (request.method == Method::Post) {
    // No "Expect: 100-continue" round trip, and no form content type unless asked for.
    const bool typed =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
    // A name with nothing after the colon tells libcurl to leave that header out.
    if (!lines.append("Expect:") || (!typed && !lines.append("Content-Type:"))) {
      return unexpected(out_of_memory());
    }
  }
  return {};
}

// Pins the URL's host to the hook's addresses, unless it is an address itself.
Result<void, ApiError> pin_host(const Request& request, const Settings& settings,
                                const Budget& budget, std::stop_token stop, curl::Slist& pinned) {
  auto target = hook_target(request.url);
  if (!target) return unexpected(std::move(target.error()));
  if (!*target) return {};
  const auto& [host, port] = **target;
  // The resolver gets the shorter limit both as a point in time and as a length, where 0 stands
  // for no limit set.
  auto entry = resolve_entry(settings.resolver, host, port, budget.first_deadline(),
                             budget.shortest().value_or(milliseconds(0)), std::move(stop));
  if (!entry) return unexpected(std::move(entry.error()));
  if (!pinned.append(*entry)) return unexpected(out_of_memory());
  return {};
}

// libcurl copies the URL but not the two lists or the POSTFIELDS data, so headers, pinned, request
// and transfer must live until the transfer ends.
CURLcode configure(CURL* easy, const Request& request, Transfer& transfer,
                   const curl::Slist& headers, const curl::Slist& pinned, bool pooled) {
  Options options(easy);
  options.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_ERRORBUFFER, transfer.error.data())
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer))
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer))
      .set(CURLOPT_HTTPHEADER, headers.get());
  if (pinned.get()) options.set(CURLOPT_RESOLVE, pinned.get());
  if (request.method == Method::Post && transfer.source != nullptr) {
    options.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.source->length))
        .set(CURLOPT_READFUNCTION, on_read)
        .set(CURLOPT_READDATA, static_cast<void*>(&transfer));
  } else if (request.method == Method::Post) {
    // The size is given explicitly, so the body may contain zero bytes.
    options.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    // DELETE is sent as a GET with its method word replaced, so request.body does not go with it.
    options.set(CURLOPT_HTTPGET, 1L);
    if (request.method == Method::Delete) options.set(CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  if (!request.abstract_unix_socket.empty()) {
    options.set(CURLOPT_ABSTRACT_UNIX_SOCKET, request.abstract_unix_socket.c_str());
    // This overrides the caller: a request over an abstract socket gets its own connection, which
    // is closed afterwards.
    pooled = false;
  }
  if (pooled) {
    CURLSH* share = curl::connection_share();
    if (share == nullptr) return CURLE_OUT_OF_MEMORY;
    options.set(CURLOPT_SHARE, share);
  } else {
    options.set(CURLOPT_FRESH_CONNECT, 1L).set(CURLOPT_FORBID_REUSE, 1L);
  }
  return options.code();
}

// The time from the start of sending the request to the end of the answer, as libcurl took it.
std::chrono::microseconds round_trip_of(CURL* easy) {
  // The time before sending covers name lookup, connecting and the TLS handshake. Example: 180000
  // microseconds in total with 130000 before sending give 50000.
  curl_off_t before_sending = 0;
  curl_off_t total = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &before_sending);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
  return std::chrono::microseconds(std::max<curl_off_t>(0, total - before_sending));
}

// The answer of an ended transfer. A failure after the head leaves the answer with an
// unreadable body; one before it fails the request.
Result<Response, ApiError> answer_of(CURL* easy, CURLcode outcome, Transfer& transfer,
                                     bool keep_status_of_oversized_body) {
  // This comes before outcome, which here would only say that a callback stopped the transfer.
  // Only an oversized body can keep the status; too many header or trailer bytes fail the request
  // even after the head.
  if (transfer.refused) {
    ApiError refused = ApiError::request_failed(std::move(*transfer.refused));
    if (transfer.body_too_large && transfer.head_done && keep_status_of_oversized_body) {
      return Response{static_cast<std::uint16_t>(transfer.status), unexpected(std::move(refused))};
    }
    return unexpected(std::move(refused));
  }
  if (outcome == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<std::uint16_t>(status), std::move(transfer.body),
                    round_trip_of(easy)};
  }
  const auto status = static_cast<std::uint16_t>(transfer.status);
  // on_header ended the transfer itself here, so the write error is expected and the answer counts
  // as complete with an empty body.
  if (transfer.body_dropped && outcome == CURLE_WRITE_ERROR) return Response{status, ""};
  ApiError failure = ApiError::request_failed(curl::failure_text(outcome, transfer.error.data()));
  if (transfer.head_done) return Response{status, unexpected(std::move(failure))};
  return unexpected(std::move(failure));
}

// Sets up and runs one transfer of `request`; its answer is left in `transfer`.
Result<CURLcode, ApiError> run_transfer(const Settings& settings, const Request& request,
                                        bool pooled, std::stop_token stop, Transfer& transfer) {
  // A returned value means that the transfer ran, not that it succeeded; the caller has to look at
  // the CURLcode.
  if (auto failed = curl::global_init()) return unexpected(std::move(*failed));
  if (stop.stop_requested()) return unexpected(curl::cancelled());
  // The clock starts before the host is resolved, so both steps share one budget: with a limit of
  // 10000 ms and 3000 spent on resolving, apply_settings passes 7000.
  const Budget budget{Clock::now(), settings.connect_timeout, settings.total_timeout};

  curl::Slist headers;
  if (auto added = add_headers(request, settings, headers); !added) {
    return unexpected(std::move(added.error()));
  }
  curl::Slist pinned;
  // A local socket needs no address, so the hook is not asked.
  if (settings.resolver && request.abstract_unix_socket.empty()) {
    if (auto done = pin_host(request, settings, budget, stop, pinned); !done) {
      return unexpected(std::move(done.error()));
    }
  }

  // Stored in transfer and not in a local, so the caller can still query the handle after this
  // function returns.
  transfer.easy_handle.reset(curl_easy_init());
  CURL* easy = transfer.easy_handle.get();
  if (easy == nullptr) {
    return unexpected(ApiError::request_failed(curl::failure_text(CURLE_FAILED_INIT)));
  }
  transfer.easy = easy;
  transfer.max_head = settings.max_head_bytes;
  CURLcode code = apply_settings(easy, settings, budget);
  if (code == CURLE_OK) code = configure(easy, request, transfer, headers, pinned, pooled);
  if (code != CURLE_OK) return unexpected(ApiError::request_failed(curl::failure_text(code)));
  return run(easy, std::move(stop));
}

}  // namespace

Result<Response, ApiError> Client::send(const Request& request, std::stop_token stop) const {
  return perform(request, settings_->pooled, std::move(stop));
}

// Uses a fresh connection whatever the pooled setting says.
Result<Response, ApiError> Client::send_unpooled(const Request& request,
                                                 std::stop_token stop) const {
  return perform(request, false, std::move(stop));
}

Result<Response, ApiError> Client::perform(const Request& request, bool pooled,
                                           std::stop_token stop) const {
  Transfer transfer;
  transfer.read_success_body = request.read_success_body;
  transfer.max_body = settings_->max_body_bytes;
  auto outcome = run_transfer(*settings_, request, pooled, std::move(stop), transfer);
  if (!outcome) return unexpected(std::move(outcome.error()));
  return answer_of(transfer.easy, *outcome, transfer, request.keep_status_of_oversized_body);
}

Result<std::uint16_t, ApiError> Client::stream(const StreamRequest& request,
                                               const StreamReceiver& receiver,
                                               std::stop_token stop) const {
  // The request is rebuilt as a Request so that run_transfer serves both paths. Only the method,
  // URL and headers are copied; the body travels through transfer.source.
  Request plain;
  plain.method = request.method;
  plain.url = request.url;
  plain.headers = request.headers;
  Transfer transfer;
  transfer.receiver = &receiver;
  // With a method other than POST a given body is ignored.
  if (request.method == Method::Post && request.body) transfer.source = &*request.body;
  auto outcome = run_transfer(*settings_, plain, settings_->pooled, std::move(stop), transfer);
  if (!outcome) return unexpected(std::move(outcome.error()));
  if (transfer.refused) return unexpected(ApiError::request_failed(std::move(*transfer.refused)));
  // A stop asked for by the receiver is a success and returns the status of the head it has seen.
  if (transfer.receiver_stopped && *outcome == CURLE_WRITE_ERROR) {
    return static_cast<std::uint16_t>(transfer.status);
  }
  // Unlike in perform, a failure after the head fails the whole call, although the receiver may
  // already have had part of the body.
  if (*outcome != CURLE_OK) {
    return unexpected(
        ApiError::request_failed(curl::failure_text(*outcome, transfer.error.data())));
  }
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(status);
}

// The setters check nothing themselves. An option that libcurl rejects shows up in build, and a
// line break in the agent only when a request is sent.
ClientBuilder& ClientBuilder::user_agent(std::string value) {
  settings_.user_agent = std::move(value);
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds value) {
  settings_.connect_timeout = value;
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds value) {
  settings_.total_timeout = value;
  return *this;
}
ClientBuilder& ClientBuilder::resolver(std::shared_ptr<ResolveHook> hook) {
  settings_.resolver = std::move(hook);
  return *this;
}
ClientBuilder& ClientBuilder::socket_mark(std::uint32_t mark) {
  settings_.socket_mark = mark;
  return *this;
}
ClientBuilder& ClientBuilder::pooled(bool value) {
  settings_.pooled = value;
  return *this;
}

ClientBuilder& ClientBuilder::max_body_bytes(std::size_t value) {
  settings_.max_body_bytes = value;
  return *this;
}

// Tries the settings on a throwaway handle, so that an option libcurl rejects is reported here and
// not on the first request. The client gets its own copy, so later changes to the builder do not
// reach it.
Result<Client, ApiError> ClientBuilder::build() const {
  if (auto failed = curl::global_init()) return unexpected(std::move(*failed));
  curl::Easy easy(curl_easy_init());
  if (!easy) return unexpected(ApiError::request_failed(curl::failure_text(CURLE_FAILED_INIT)));
  if (auto code =
          apply_settings(easy.get(), settings_,
                         Budget{Clock::now(), settings_.connect_timeout, settings_.total_timeout});
      code != CURLE_OK) {
    return unexpected(ApiError::request_failed(curl::failure_text(code)));
  }
  return Client(std::make_shared<const Settings>(settings_));
}

// Returns the first match, ignoring case. The view points into this Head and is valid only while
// its headers stay unchanged.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The lengths are compared first because strncasecmp alone would accept the name "Content" for
    // the key "Content-Type".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

}  // namespace qv::api::http
