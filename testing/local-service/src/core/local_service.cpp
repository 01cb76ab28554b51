/*
 * Runs an HTTPS server that plays several hosts at once, along with the VPN, DNS, exit and origin
 * servers behind it. LocalService::start prepares keys, certificates and the state directory,
 * builds a Service, starts its peers and only then listens. Each request is logged, may be met by
 * a scripted answer, and otherwise passes along a chain of handlers until one answers. Control
 * methods called from other threads act on the same stores as the handlers. stop() opens the gate
 * that scripted waits block on before it joins the server thread, then ends the peers.
 */
#include "qv/local_service/local_service.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "../account/account_api.hpp"
#include "../account/messages_api.hpp"
#include "../app-auth/app_auth_api.hpp"
#include "../app-auth/browser_codes.hpp"
#include "../app-auth/social_auth_api.hpp"
#include "../browser/browser_api.hpp"
#include "../exits/exit_server.hpp"
#include "../exits/origin_server.hpp"
#include "../openvpn/openvpn_server.hpp"
#include "../openvpn/openvpn_variants.hpp"
#include "../speed/speed_answers.hpp"
#include "../stealth/stealth_tickets.hpp"
#include "../vpn/uapi_text.hpp"
#include "../vpn/vpn_api.hpp"
#include "../vpn/wireguard_key.hpp"
#include "../vpn/wireguard_server.hpp"
#include "../website/website_sign_in_pages.hpp"
#include "certificate_names.hpp"
#include "dns_server.hpp"
#include "request_log.hpp"
#include "script_book.hpp"
#include "state_files.hpp"
#include "stop_gate.hpp"
#include "test_ca.hpp"

namespace qv::local_service {
namespace {

// A scripted answer that hangs or delays holds one of these threads while it waits, so this also
// bounds how many such requests can wait while others are served.
constexpr std::size_t kWorkerThreads = 16;
// Requests one connection may carry, as a real host allows (cpp-httplib's own default, 5,
// would make every fifth request of a kept connection pay a new handshake).
constexpr std::size_t kRequestsPerConnection = 1000;

// Names cpp-httplib adds to a request's headers; they were not sent by the client.
bool is_added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

RecordedRequest recorded(const httplib::Request& request) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  record.body = request.body;
  record.body_length = request.body.size();
  record.remote_port = request.remote_port;
  // The query is cut from the raw target, so its escapes stay as sent: "/a?b=%20" gives "b=%20".
  if (const auto mark = request.target.find('?'); mark != std::string::npos) {
    record.query = request.target.substr(mark + 1);
  }
  for (const auto& [name, value] : request.headers) {
    if (is_added_by_server(name)) continue;
    // Names are lower-cased so lookups need one spelling; a header sent twice with "a" and "b" is
    // kept as "a, b".
    auto [slot, fresh] = record.headers.try_emplace(lower(name), value);
    if (!fresh) slot->second += ", " + value;
  }
  return record;
}

ApiCall api_call(const httplib::Request& request) {
  ApiCall call{
      request.method, request.path, {}, request.get_header_value("Authorization"), request.body};
  // try_emplace keeps the first value of a repeated parameter: "x=1&x=2" leaves "1".
  for (const auto& [name, value] : request.params) call.query.try_emplace(name, value);
  return call;
}

BrowserCall browser_call(const httplib::Request& request) {
  // Takes the whole target, query included, where api_call takes the bare path and the parsed
  // parameters.
  BrowserCall call{
      request.method, request.target, {}, request.body, request.get_header_value("Host")};
  for (const auto& [name, value] : request.headers) {
    // A repeated header keeps its first value here, while the request log joins the values.
    if (!is_added_by_server(name)) call.headers.try_emplace(lower(name), value);
  }
  return call;
}

// Ends the request's connection without an answer; the server's write that follows fails.
void drop_connection(const httplib::Request& request) {
  // Shutting down the socket under the TLS layer leaves closing the descriptor to cpp-httplib,
  // which still owns it.
  if (request.ssl != nullptr) ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
}

std::string url_host(const std::string& bind_address) {
  // A wildcard address is fine to listen on but no address to connect to, so URLs name the
  // loopback address instead.
  if (bind_address.empty() || bind_address == "0.0.0.0" || bind_address == "::") {
    return "127.0.0.1";
  }
  // Brackets keep an IPv6 address apart from the port: "::1" becomes "[::1]".
  if (bind_address.find(':') != std::string::npos) return "[" + bind_address + "]";
  return bind_address;
}

// Interface names go into the path of the control socket: letters, digits, "-" and "_" only.
bool is_interface_name(const std::string& name) {
  // Fewer than 16 characters, because Linux keeps an interface name in 16 bytes with its
  // terminating zero.
  return !name.empty() && name.size() < 16 && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

// Runs first in prepare(), so contradictory options are refused before any key or directory is
// made.
Result<void, std::string> check_peer_options(const LocalService::Options& options) {
  if (options.dns && !options.wireguard) {
    return unexpected(std::string("the DNS server needs the WireGuard server"));
  }
  if (!options.wireguard) return {};
  if (!is_interface_name(options.wireguard->interface)) {
    return unexpected("not an interface name: \"" + options.wireguard->interface + "\"");
  }
  if (!is_allowed_ip(options.wireguard->tunnel_address)) {
    return unexpected("not an address with a prefix length: \"" +
                      options.wireguard->tunnel_address + "\"");
  }
  return {};
}

// Everything start() prepares before the server exists.
struct Prepared {
  LocalService::Options options;
  std::filesystem::path state_dir;
  // True when the directory was made for this run; the service then deletes it on destruction,
  // while a directory the caller named is left in place.
  bool own_state_dir = false;
  TestCa ca;
  IssuedCertificate server;
  WireGuardKeyPair wireguard;
  StealthTickets tickets;
};

// The website's pages hand their codes and the phone's answers to the service's own stores.
class ServiceBrowserSignIns final : public BrowserSignIns {
 public:
  // Borrows both stores, which are members of the same Service as the pages that use this object.
  ServiceBrowserSignIns(BrowserCodes& codes, AppAuthApi& app_auth)
      : codes_(codes), app_auth_(app_auth) {}

  Result<std::string, std::string> issue_browser_code(const std::string& challenge,
                                                      const std::string& email) override {
    // The store returns a plain string; the Result exists to fit the interface, and this version
    // gives no error of its own.
    return codes_.issue_browser_code(challenge, email);
  }
  bool approve_qr(const std::string& code) override {
    // The website names no account for the phone, so a fixed one approves;
    // LocalService::approve_qr lets the caller choose it.
    return app_auth_.approve_qr(code, kQrPhoneUser);
  }
  bool deny_qr(const std::string& code) override { return app_auth_.deny_qr(code); }

  static constexpr const char* kQrPhoneUser = "phone@quorvel.test";

 private:
  BrowserCodes& codes_;
  AppAuthApi& app_auth_;
};

class Service final : public LocalService {
 public:
  // Members are built in the order of their declarations, so options_ and ca_ must stay ahead of
  // the members that read them here. What `prepared` held is moved out and not used again.
  explicit Service(Prepared prepared)
      : options_(std::move(prepared.options)),
        state_dir_(std::move(prepared.state_dir)),
        own_state_dir_(prepared.own_state_dir),
        ca_(std::move(prepared.ca)),
        server_certificate_(std::move(prepared.server)),
        api_(ca_, std::move(prepared.wireguard), std::move(prepared.tickets), options_.locations),
        accounts_(options_.accounts),
        browser_(options_.browser),
        speed_(options_.speed_host),
        updates_(options_.update_signing_key),
        server_(server_certificate_.certificate.get(), server_certificate_.key.get()) {
    // accounts_ is declared after api_, so the two are linked here, once both exist. api_ gets a
    // plain pointer to a member that lives as long as the Service.
    api_.set_session_tokens(&accounts_);
    website_.use_browser_sign_ins(
        std::make_shared<ServiceBrowserSignIns>(browser_codes_, app_auth_));
  }

  ~Service() override {
    // Stopping comes before the deletion because the child servers keep their logs in the state
    // directory.
    stop();
    if (own_state_dir_) {
      std::error_code ignored;
      // A destructor has no way to report a failed deletion, so the error is dropped.
      std::filesystem::remove_all(state_dir_, ignored);
    }
  }

  // The browser API's exits, each with a certificate for its name.
  Result<void, std::string> start_exits() {
    for (const auto& exit : options_.browser.exits) {
      if (exit.external) {
        // No server is started for an external exit, so a lease policy on it is refused rather
        // than silently left without effect.
        if (exit.lease) return unexpected("the external exit " + exit.id + " has a lease policy");
        continue;
      }
      // The certificate carries both the name and the address, so a client may connect by either.
      auto issued = ca_.issue_server({exit.host_name}, {exit.address});
      if (!issued) return unexpected(std::move(issued.error()));
      auto started = ExitServer::start(exit, issued->certificate_pem, issued->key_pem, browser_);
      if (!started) return unexpected(std::move(started.error()));
      // The endpoints come from the running server, so browser_ can learn them only after its
      // start has succeeded.
      browser_.set_endpoints(exit.id, (*started)->endpoints());
      exits_.emplace(exit.id, std::move(*started));
    }
    for (const auto& origin : options_.browser.origins) {
      auto issued = ca_.issue_server({origin.name}, {origin.address});
      if (!issued) return unexpected(std::move(issued.error()));
      auto started = OriginServer::start(origin, issued->certificate_pem, issued->key_pem);
      if (!started) return unexpected(std::move(started.error()));
      origins_.emplace(origin.name, std::move(*started));
    }
    return {};
  }

  // The WireGuard server and then the DNS server behind it, as the options ask.
  Result<void, std::string> start_peers() {
    // An error at any step returns at once and leaves the earlier servers running;
    // LocalService::start then drops the Service, whose destructor stops them.
    if (auto exits = start_exits(); !exits) return exits;
    if (options_.openvpn) {
      auto servers = OpenVpnServers::start(*options_.openvpn, ca_, state_dir_);
      if (!servers) return unexpected(std::move(servers.error()));
      openvpn_ = std::move(*servers);
      // api_ borrows the servers. stop() therefore joins the server thread before it resets
      // openvpn_, so no handler is still using them.
      api_.set_openvpn_servers(openvpn_.get());
      // Made here so that start_openvpn_variant has something to ask; a missing object is how that
      // method knows the options had no OpenVPN.
      openvpn_variants_ =
          std::make_unique<OpenVpnVariantServers>(*options_.openvpn, ca_, state_dir_);
    }
    // The stealth server does not depend on the WireGuard server, so it is started on this path
    // too; without its option the call succeeds and does nothing.
    if (!options_.wireguard) return start_stealth_server();
    const WireGuardServerOptions& wireguard = *options_.wireguard;
    wireguard_ = std::make_unique<WireGuardServer>(WireGuardServer::Settings{
        wireguard.interface, wireguard.listen_port, wireguard.tunnel_address, wireguard.mtu,
        api_.server_key().private_key, state_dir_ / "wireguard-go.log"});
    if (auto started = wireguard_->start(); !started) return started;
    // Connected only after the start has succeeded, so api_ is not given a server that failed to
    // come up.
    api_.set_peer_sink(wireguard_.get());
    if (options_.dns) {
      // Comes after the WireGuard server, whose tunnel brings up the interface that the DNS
      // address can belong to.
      auto dns = DnsServer::start(*options_.dns, state_dir_ / "dnsmasq.log");
      if (!dns) return unexpected(std::move(dns.error()));
      dns_ = std::move(*dns);
    }
    return start_stealth_server();
  }

  Result<void, std::string> listen() {
    // The TLS server is set up in the constructor, which cannot return an error, so a certificate
    // or key it could not load shows up here.
    if (!server_.is_valid()) return unexpected(std::string("cannot set up the TLS server"));
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(kRequestsPerConnection);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // cpp-httplib tries handlers with a content reader before the plain ones, so this one gets
    // "/up" although ".*" was registered first and matches as well.
    server_.Post("/up", [this](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
      serve_upload(request, response, reader);
    });
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    // An exception from a handler becomes a 500 in the same "detail" form as other errors, and its
    // text is not sent.
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          response.status = 500;
          response.set_content(R"({"detail":"Internal Server Error"})", "application/json");
        });
    // Binding happens on the calling thread, so a taken port is returned as an error and the port
    // number is known before listen() returns.
    if (!bind()) {
      return unexpected("cannot listen on " + options_.bind_address + " port " +
                        std::to_string(options_.port));
    }
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Lets the wait below end when the accept loop returns before it was ever seen running.
      listen_ended_ = true;
    });
    // stop() only reaches a server that already runs.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
    return {};
  }

  std::uint16_t port() const override { return port_; }

  // Meaningful only after bind() has set the port, which is the case for any service that
  // LocalService::start returned.
  std::string base_url() const override {
    return "https://" + url_host(options_.bind_address) + ":" + std::to_string(port_);
  }

  std::filesystem::path ca_file() const override { return state_dir_ / "ca.pem"; }
  Result<ServerCertificate, std::string> issue_certificate(
      const std::vector<std::string>& dns_names,
      const std::vector<std::string>& ip_addresses) const override {
    // Uses the CA that signed the service's own certificate, so a client that accepts ca.pem
    // accepts these too.
    auto issued = ca_.issue_server(dns_names, ip_addresses);
    if (!issued) return unexpected(std::move(issued.error()));
    return ServerCertificate{issued->certificate_pem, issued->key_pem};
  }

  void script(const std::string& method, const std::string& path, ScriptedAnswer answer) override {
    scripts_.add(method, path, std::move(answer));
  }

  std::vector<RecordedRequest> requests() const override { return log_.all(); }
  void clear_requests() override { log_.clear(); }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const override {
    return log_.wait_for(count, timeout);
  }

  void add_token(std::string token) override { api_.add_token(std::move(token)); }
  void seed_user(SeededUser user) override { accounts_.seed_user(std::move(user)); }
  std::optional<std::string> mailbox_code(const std::string& email) const override {
    return accounts_.mailbox_code(email);
  }
  void revoke_sessions(const std::string& email) override { accounts_.revoke_sessions(email); }
  void advance_account_clock(std::chrono::seconds by) override {
    // The three stores move by the same amount, so that a code issued in one and redeemed through
    // another sees one time.
    accounts_.advance_clock(by);
    browser_codes_.advance_clock(by);
    app_auth_.advance_clock(by);
  }
  bool approve_qr(const std::string& user_code, const std::string& email) override {
    return app_auth_.approve_qr(user_code, email);
  }
  bool deny_qr(const std::string& user_code) override { return app_auth_.deny_qr(user_code); }
  void set_profile_plan(const std::string& email, std::optional<ProfilePlan> plan) override {
    accounts_.set_profile_plan(email, std::move(plan));
  }
  bool remove_device(const std::string& email, const std::string& fingerprint) override {
    return accounts_.remove_device(email, fingerprint);
  }
  void set_locations(std::vector<OfferLocation> locations) override {
    api_.set_locations(std::move(locations));
  }
  std::vector<IssuedPeer> issued() const override { return api_.issued(); }
  std::string issue_browser_code(std::string challenge, std::string email) override {
    return browser_codes_.issue_browser_code(std::move(challenge), std::move(email));
  }
  std::string wireguard_public_key() const override { return api_.server_key().public_key; }
  std::string wireguard_private_key() const override { return api_.server_key().private_key; }
  std::string stealth_public_key() const override { return api_.tickets().public_key_text(); }

  void stop_wireguard_server() override {
    // The object stays, with its settings, so start_wireguard_server can start it again.
    if (wireguard_) wireguard_->stop();
  }

  Result<void, std::string> start_wireguard_server() override {
    if (!wireguard_) return unexpected(std::string("the service runs no WireGuard server"));
    if (auto started = wireguard_->start(); !started) return started;
    // The peers are pushed again after each restart, so those issued earlier are not lost with the
    // stopped server.
    return api_.push_peers();
  }

  StealthServer* stealth_server() override {
    // The lock covers reading the pointer, not its use: the server it points to is destroyed by
    // stop_stealth_server, so callers must not keep the pointer across that call.
    std::lock_guard lock(stealth_mutex_);
    return stealth_.get();
  }

  void stop_stealth_server() override {
    // Declared outside the locked block so that the server is destroyed after the mutex is
    // released; a slow shutdown then does not block stealth_server().
    std::unique_ptr<StealthServer> stopped;
    {
      std::lock_guard lock(stealth_mutex_);
      stopped = std::move(stealth_);
    }
  }

  Result<void, std::string> start_stealth_server() override {
    if (!options_.stealth_server) return {};
    const StealthServerSettings& settings = *options_.stealth_server;
    std::lock_guard lock(stealth_mutex_);
    // Starting a running server is a success without effect, so the call may be repeated.
    if (stealth_) return {};
    // Issued once and kept, so a restarted server shows the same certificate as before.
    if (!stealth_certificate_) {
      auto issued = ca_.issue_server({settings.host_name}, {});
      if (!issued) return unexpected(std::move(issued.error()));
      stealth_certificate_ = std::make_unique<IssuedCertificate>(std::move(*issued));
    }
    // Traffic goes to the WireGuard port on loopback. Without a WireGuard server the default port
    // of its options is used, so the address is filled in even when this service has nothing
    // listening there.
    auto started = StealthServer::start(StealthServer::Options{
        .address = settings.address,
        .port = settings.port,
        .certificate_pem = stealth_certificate_->certificate_pem,
        .key_pem = stealth_certificate_->key_pem,
        .path = settings.path,
        .node = settings.node,
        .keys = stealth_ticket_keys(),
        .wireguard_address = "127.0.0.1",
        .wireguard_port = options_.wireguard ? options_.wireguard->listen_port
                                             : WireGuardServerOptions{}.listen_port,
    });
    if (!started) return unexpected(std::move(started.error()));
    stealth_ = std::move(*started);
    return {};
  }

  Result<std::uint16_t, std::string> start_openvpn_variant(OpenVpnVariant variant) override {
    if (!openvpn_variants_) return unexpected(std::string("the service runs no OpenVPN servers"));
    return openvpn_variants_->start(variant);
  }
  OpenVpnRelay* openvpn_relay() override {
    return openvpn_variants_ ? openvpn_variants_->relay() : nullptr;
  }
  void stop_openvpn_servers() override {
    // Ends the servers but keeps the object, since start_openvpn_servers restarts through it; only
    // stop() resets it.
    if (openvpn_) openvpn_->kill();
  }
  Result<void, std::string> start_openvpn_servers() override {
    if (!openvpn_) return unexpected(std::string("the service runs no OpenVPN servers"));
    return openvpn_->restart();
  }

  SpeedHost& speed_host() override { return speed_; }
  void publish_messages(PublishedMessages published) override {
    messages_.publish(std::move(published));
  }
  UpdatePublisher& updates() override { return updates_; }
  WebsiteSignIn& website_sign_in() override { return website_; }

  std::vector<DeviceCodeView> device_codes() const override { return browser_.device_codes(); }
  bool decide_device_code(const std::string& user_code, DeviceCodeState state) override {
    return browser_.decide(user_code, state);
  }
  void revoke_browser_tokens() override { browser_.revoke_tokens(); }
  std::vector<LeaseView> leases() const override { return browser_.leases(); }
  ExitControl* exit(const std::string& id) override {
    // An external exit has no entry in exits_, so it gives null just as an unknown id does.
    const auto found = exits_.find(id);
    return found == exits_.end() ? nullptr : found->second.get();
  }
  std::uint16_t origin_port(const std::string& name) const override {
    const auto found = origins_.find(name);
    // 0 is free to mean an unknown name, as no server listens on port 0.
    return found == origins_.end() ? 0 : found->second->port();
  }

  void stop() override {
    // Serialises callers, since a test may call stop() before the destructor does; the second call
    // finds the thread joined and the pointers empty.
    std::lock_guard lock(stop_mutex_);
    stop_stealth_server();
    // Must come before the join: a worker held by a hanging script waits on this gate, and the
    // server thread cannot finish while its workers are busy.
    gate_.close();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    // With the thread joined no handler runs any more, so the peers can go, the DNS server ahead
    // of the WireGuard server it was started behind.
    dns_.reset();
    if (wireguard_) wireguard_->stop();
    openvpn_variants_.reset();
    openvpn_.reset();
    exits_.clear();
  }

 private:
  // The public keys whose tickets the Tessline server admits.
  std::vector<std::array<std::uint8_t, 32>> stealth_ticket_keys() const {
    return {api_.tickets().public_key()};
  }

  bool bind() {
    // A fixed port is taken as asked; 0 lets the system choose, and port_ then holds the choice,
    // which port() and base_url() report.
    if (options_.port != 0) {
      port_ = options_.port;
      return server_.bind_to_port(options_.bind_address, options_.port);
    }
    const int chosen = server_.bind_to_any_port(options_.bind_address);
    // cpp-httplib gives a negative number when it cannot bind, which must be caught before the
    // cast to 16 bits.
    if (chosen <= 0) return false;
    port_ = static_cast<std::uint16_t>(chosen);
    return true;
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    // Logged before anything can wait or drop the connection, so a request that never gets an
    // answer still shows up in requests().
    log_.record(recorded(request));
    // Scripts are looked up before the Host header is read, so they can stand in for any of the
    // hosts, matched by method and path.
    if (auto scripted = scripts_.take(request.method, request.path)) {
      if (!answer_scripted(request, response, *scripted)) return;
    }
    // The speed and update hosts are picked by Host and finish the request themselves; the
    // handlers after them never see it.
    if (speed_.serves(request.get_header_value("Host"))) {
      answer_speed_request(speed_, request, response);
      return;
    }
    if (UpdatePublisher::serves(request.get_header_value("Host"))) {
      auto update = updates_.answer(request.method, request.path, request.get_param_value("build"));
      response.status = update.status;
      // An empty body is left unset, so no content type is sent for it.
      if (!update.body.empty()) response.set_content(update.body, update.content_type);
      return;
    }
    if (website_.serve(request, response)) return;
    if (auto browser = browser_.answer(browser_call(request))) {
      response.status = browser->status;
      response.set_content(browser->body, browser->content_type);
      return;
    }
    const ApiCall call = api_call(request);
    // An empty result means "not mine", and the first handler with an answer wins, so the order
    // decides any path that two of them know. A path that none knows ends as 404.
    auto answer = messages_.answer(call);
    if (!answer) answer = accounts_.answer(call);
    if (!answer) answer = app_auth_.answer(call);
    if (!answer) answer = social_auth_.answer(call);
    if (!answer) answer = api_.answer(call);
    if (!answer) answer = detail_answer(404, "Not Found");
    response.status = answer->status;
    response.set_content(answer->body, "application/json");
  }

  // A POST to "/up": the speed-test host drops its body as it arrives; any other host reads it.
  void serve_upload(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader& reader) {
    if (!speed_.serves(request.get_header_value("Host"))) {
      // The request is const and its body still unread, so a copy is filled from the reader and
      // then served like any other POST, with the full body in the log.
      httplib::Request whole = request;
      reader([&whole](const char* data, std::size_t length) {
        whole.body.append(data, length);
        // Returning true asks cpp-httplib for the next piece; false would break off the upload.
        return true;
      });
      serve(whole, response);
      return;
    }
    // The upload is read to its end before it is logged or answered, as its size is known only
    // then.
    const std::uint64_t bytes = read_speed_upload(speed_, reader);
    RecordedRequest record = recorded(request);
    // Replaces the 0 that recorded() took from the empty body; the log thus keeps the size of the
    // upload without its bytes.
    record.body_length = bytes;
    log_.record(std::move(record));
    if (auto scripted = scripts_.take(request.method, request.path)) {
      if (!answer_scripted(request, response, *scripted)) return;
    }
    answer_speed_upload(speed_, response, bytes);
  }

  // False when the request is answered (or dropped); true when the service's own logic answers
  // it after the scripted delay.
  bool answer_scripted(const httplib::Request& request, httplib::Response& response,
                       const ScriptedAnswer& scripted) {
    // A hanging request is held until stop() closes the gate, and its connection then ends without
    // an answer.
    if (scripted.hang) {
      gate_.wait_closed();
      drop_connection(request);
      return false;
    }
    // True means that the gate closed before the delay was over, so a long delay does not hold up
    // stop().
    if (gate_.wait_for(scripted.delay)) {
      drop_connection(request);
      return false;
    }
    // The delay has passed, and the caller goes on to the normal logic as if there had been no
    // script.
    if (scripted.own_answer) return true;
    response.status = scripted.status;
    response.set_content(scripted.body, scripted.content_type);
    return false;
  }

  // The order of these members matters: later ones are built from earlier ones, and destruction
  // runs the other way round.
  const Options options_;
  const std::filesystem::path state_dir_;
  const bool own_state_dir_;
  const TestCa ca_;
  const IssuedCertificate server_certificate_;
  VpnApi api_;
  AccountApi accounts_;
  WebsiteSignInPages website_{accounts_};
  BrowserCodes browser_codes_;
  // The address is passed as a function because the port is not known until bind() has run, long
  // after this member is built.
  AppAuthApi app_auth_{accounts_, browser_codes_, [this] { return base_url(); }};
  SocialAuthApi social_auth_{accounts_, website_};
  MessagesApi messages_;
  BrowserApi browser_;
  SpeedHost speed_;
  UpdatePublisher updates_;
  std::map<std::string, std::unique_ptr<ExitServer>> exits_;
  std::map<std::string, std::unique_ptr<OriginServer>> origins_;
  RequestLog log_;
  ScriptBook scripts_;
  StopGate gate_;
  std::unique_ptr<WireGuardServer> wireguard_;
  std::unique_ptr<DnsServer> dns_;
  // Guards stealth_ and stealth_certificate_, which control calls may replace while other threads
  // ask for the server.
  std::mutex stealth_mutex_;
  std::unique_ptr<IssuedCertificate> stealth_certificate_;
  std::unique_ptr<StealthServer> stealth_;
  std::unique_ptr<OpenVpnServers> openvpn_;
  std::unique_ptr<OpenVpnVariantServers> openvpn_variants_;
  httplib::SSLServer server_;
  // Written by bind() before the server thread starts and not changed afterwards, so handlers read
  // it without a lock.
  std::uint16_t port_ = 0;
  std::mutex stop_mutex_;
  std::atomic<bool> listen_ended_ = false;
  std::thread thread_;
};

// The flag in the result tells whether the directory is the service's own to delete: true for a
// fresh temporary one, false for one the caller named.
Result<std::pair<std::filesystem::path, bool>, std::string> state_dir_of(
    const std::filesystem::path& wanted) {
  if (wanted.empty()) {
    auto made = make_temp_state_dir();
    if (!made) return unexpected(std::move(made.error()));
    return std::pair{std::move(*made), true};
  }
  std::error_code error;
  // Succeeds when the directory already exists, so a caller can use the same one for several runs.
  std::filesystem::create_directories(wanted, error);
  if (error) return unexpected("cannot make " + wanted.string() + ": " + error.message());
  return std::pair{wanted, false};
}

Result<void, std::string> write_identity(const std::filesystem::path& dir, const TestCa& ca,
                                         const IssuedCertificate& server) {
  // The private key alone is limited to its owner, 0600; the certificates are 0644 so that clients
  // under other accounts can read them. The first failed write ends the loop.
  for (const auto& [name, text, mode] : {std::tuple{"ca.pem", &ca.certificate_pem(), 0644U},
                                         std::tuple{"server.pem", &server.certificate_pem, 0644U},
                                         std::tuple{"server-key.pem", &server.key_pem, 0600U}}) {
    auto written = write_state_file(dir / name, *text, mode);
    if (!written) return written;
  }
  return {};
}

// Does the work that can fail before a Service exists, since a constructor could not return these
// errors. The directory is made after the keys and certificates, so a failure there leaves no
// temporary directory behind.
Result<Prepared, std::string> prepare(LocalService::Options options) {
  if (auto checked = check_peer_options(options); !checked) {
    return unexpected(std::move(checked.error()));
  }
  auto host_names = options.host_names;
  // The speed-test host is served by the same TLS server, so its name must be in the same
  // certificate.
  host_names.push_back(options.speed_host.host_name);
  auto names = certificate_names(options.bind_address, host_names);
  if (!names) return unexpected(std::move(names.error()));
  auto ca = TestCa::make("Quorvel local service test CA");
  if (!ca) return unexpected(std::move(ca.error()));
  auto server = ca->issue_server(names->dns_names, names->ip_addresses);
  if (!server) return unexpected(std::move(server.error()));
  auto wireguard = make_wireguard_key_pair();
  if (!wireguard) return unexpected(std::move(wireguard.error()));
  auto tickets = StealthTickets::make();
  if (!tickets) return unexpected(std::move(tickets.error()));
  auto dir = state_dir_of(options.state_dir);
  if (!dir) return unexpected(std::move(dir.error()));
  auto& [path, own] = *dir;
  if (auto written = write_identity(path, *ca, *server); !written) {
    std::error_code ignored;
    // Nobody else knows of a temporary directory, so it is removed on failure; one the caller
    // named stays, with whatever was written so far.
    if (own) std::filesystem::remove_all(path, ignored);
    return unexpected(std::move(written.error()));
  }
  // `path` refers into `dir`, so the move empties the pair, which is not read again; `own` is a
  // plain copy.
  return Prepared{std::move(options), std::move(path),    own,
                  std::move(*ca),     std::move(*server), std::move(*wireguard),
                  std::move(*tickets)};
}

}  // namespace

Result<std::unique_ptr<LocalService>, std::string> LocalService::start(Options options) {
  // Library calls and allocations may throw; they are turned into the same kind of error as the
  // other failures, so callers have one way to handle both.
  try {
    auto prepared = prepare(std::move(options));
    if (!prepared) return unexpected(std::move(prepared.error()));
    auto service = std::make_unique<Service>(std::move(*prepared));
    // The peers come up before the server listens, so no client can ask for a configuration before
    // the servers it points to have started.
    if (auto peers = service->start_peers(); !peers) return unexpected(std::move(peers.error()));
    auto listening = service->listen();
    if (!listening) return unexpected(std::move(listening.error()));
    return service;
  } catch (const std::exception& error) {
    return unexpected(std::string("cannot start the local service: ") + error.what());
  }
}

}  // namespace qv::local_service
