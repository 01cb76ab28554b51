/*
 * Measures how a client ends when a server floods it with useless TCP frames before a key is
 * agreed. A fresh certificate and a made-up client key give a profile that passes evaluation; a
 * server thread then repeats one frame while the client connects on the test's own thread. The
 * frame's size decides which error is expected, and the CPU time of the connecting thread shows
 * whether the client gave up early or kept working through the flood.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "qv/base/encoding.hpp"
#include "qv/openvpn_core/client.hpp"

// A TCP server that answers the client's first packet with frames that never lead to a key.
namespace qv::openvpn_core::hostile_server {
namespace {

using namespace std::chrono_literals;

// Drops events and log lines, since the test judges by the status that connect returns, and
// refuses requests for an outside key.
class QuietClient final : public Client {
 public:
  bool pause_on_connection_timeout() override { return false; }
  void event(const Event&) override {}
  void acc_event(const AppCustomControlMessageEvent&) override {}
  void log(const LogInfo&) override {}
  void external_pki_cert_request(ExternalPkiRequest& request) override { request.error = true; }
  void external_pki_sign_request(ExternalPkiRequest& request) override { request.error = true; }
};

// A self-signed P-256 certificate and its key, PEM: the profile's CA, certificate and key.
struct Identity {
  std::string certificate;
  std::string key;
};

// The pointer leads into the BIO's own buffer, which has no closing zero. The text is therefore
// copied by length while the BIO still lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Identity make_identity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  // Both times are offsets in seconds from now: the certificate is valid at once and for one hour.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  // The name belongs to the certificate, so it is edited in place and not freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("hostile"), -1, -1, 0);
  // Issuer and subject are the same and the certificate's own key signs it, which lets it serve as
  // its own CA in the profile.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // The signature covers the fields set above, so signing must come last; a later change would
  // make it invalid.
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), certificate.get());
  // Without a cipher or password the key is written unencrypted, so the profile needs no
  // passphrase.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// A client key: 256 key bytes, then a 36-byte wrapped key ending in its length.
std::string tls_crypt_v2_key() {
  std::vector<std::uint8_t> bytes(256 + 36);
  // The counter runs to 291 and each byte keeps it modulo 256, so the wrapped part starts again at
  // 0.
  std::iota(bytes.begin(), bytes.end(), 0);
  // The last two bytes hold the wrapped length, high byte first: 0 and 36. It counts these two
  // bytes as well.
  bytes[bytes.size() - 2] = 0;
  bytes.back() = 36;
  return "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n" + base::base64_encode(bytes) +
         "\n-----END OpenVPN tls-crypt-v2 client key-----\n";
}

std::string profile(std::uint16_t port) {
  const Identity identity = make_identity();
  return "client\ndev tun\nremote 127.0.0.1 " + std::to_string(port) + " tcp-client\n<ca>\n" +
         identity.certificate + "</ca>\n<cert>\n" + identity.certificate + "</cert>\n<key>\n" +
         identity.key + "</key>\n<tls-crypt-v2>\n" + tls_crypt_v2_key() + "</tls-crypt-v2>\n";
}

// Listens on 127.0.0.1; once the client connects, writes `frame` over and over until the
// client goes away.
class FloodingServer {
 public:
  explicit FloodingServer(std::vector<std::uint8_t> frame) : frame_(std::move(frame)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread starts last because flood uses listener_. The socket already listens by then, so
    // a client can connect before flood reaches accept.
    thread_ = std::thread([this] { flood(); });
  }
  ~FloodingServer() {
    // The flag must be set before the join, or flood would go on waiting or sending. The listener
    // is closed only after the join, as flood may still be polling it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void flood() {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop see stop_ even if no client ever connects.
    while (!stop_ && ::poll(&waiting, 1, 50) == 0) {
    }
    if (stop_) return;
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    // Whole frames are appended until the burst reaches 256 KiB, so it ends on a frame boundary. A
    // 1100-byte frame takes 1102 bytes with its length, which gives 238 frames or 262276 bytes.
    std::vector<std::uint8_t> burst;
    while (burst.size() < 256 * 1024) burst.insert(burst.end(), frame_.begin(), frame_.end());
    while (!stop_) {
      // The flag turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the test process.
      if (::send(peer, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(peer);
  }

  std::vector<std::uint8_t> frame_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destructor's thread and read by flood's, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A TCP frame of `size` bytes: a control packet's opcode, then bytes no key opens.
std::vector<std::uint8_t> frame(std::size_t size) {
  // The length goes high byte first and does not count itself: 1100 becomes 4 and 76. With the
  // opcode already in place, the resize below adds 1099 filler bytes.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(size >> 8),
                                  static_cast<std::uint8_t>(size), 0x20};
  bytes.resize(2 + size, 0xA5);
  return bytes;
}

// Reads the CPU time of the calling thread alone, so the flooding thread's work is not charged to
// the client.
std::chrono::nanoseconds thread_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(HostileServer, EndlessFramesBeforeTheKeyEndTheAttemptAtOnce) {
  constexpr int kConnectTimeout = 4;
  struct Case {
    const char* name;
    std::size_t size;
    const char* status;
  };
  const Case cases[] = {
      {"frames of a control packet's size", 1100, "TCP_OVERFLOW"},
      {"frames larger than a control packet", 9000, "TCP_SIZE_ERROR"},
  };
  for (const auto& [name, size, status] : cases) {
    SCOPED_TRACE(name);
    FloodingServer server(frame(size));
    QuietClient client;
    Config config;
    config.content = profile(server.port());
    config.conn_timeout = kConnectTimeout;
    const auto evaluated = client.eval_config(config);
    ASSERT_FALSE(evaluated.error) << evaluated.message;

    // Taken after evaluation, so that making the keys and parsing the profile stay out of the
    // measurement.
    const auto cpu_before = thread_cpu();
    const auto started = std::chrono::steady_clock::now();
    const Status ended = client.connect();
    const auto cpu = thread_cpu() - cpu_before;
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(ended.error);
    EXPECT_EQ(ended.status, status) << ended.message;
    // The attempt may last up to its connect time-out; its work stays far below a tenth of it.
    const double share = std::chrono::duration<double>(cpu) / std::chrono::seconds(kConnectTimeout);
    std::printf("%s: the client used %.0f ms of CPU in %.0f ms (%.2f %% of a core over %d s)\n",
                name, std::chrono::duration<double, std::milli>(cpu).count(),
                std::chrono::duration<double, std::milli>(took).count(), share * 100,
                kConnectTimeout);
    // A tenth of the four-second time-out is 400 ms of CPU; 20 ms would give a share of 0.005.
    EXPECT_LT(share, 0.10);
  }
}

}  // namespace
}  // namespace qv::openvpn_core::hostile_server
