#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "product_world.hpp"
#include "secret_forms.hpp"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecretToken = "qv-scan-token-7f3a9c2e51d84b06aa";
// A tls-crypt-v2 client key holds the client's keys (256 bytes), then their copy wrapped for
// the server, which goes on the wire.
constexpr std::size_t kTlsCryptClientKeys = 256;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// At debug level, with a known token and the keys the extension holds, connected.
class SecretScan : public ProductWorld {
 protected:
  void SetUp() override {
    extension_arguments_ = {"--log-level", "debug"};
    ASSERT_NO_FATAL_FAILURE(ProductWorld::SetUp());
  }

  struct Secret {
    std::string name;
    std::vector<std::string> forms;
  };

  // Connects with kSecretToken and `settings`; the token is the first secret.
  void connect_with_token(const Json& settings) {
    world_->service().add_token(std::string(kSecretToken));
    ASSERT_NO_FATAL_FAILURE(save_settings(settings));
    auto started =
        client_->start(Json{{"connect", {{"location", kLocation}, {"token", kSecretToken}}}});
    ASSERT_TRUE(started.has_value()) << started.error();
    const Json state = wait_for_state("connected", std::chrono::seconds(30));
    ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
    EXPECT_EQ(ping_target().status, 0);
    secrets_.push_back({"the sign-in token", secret_forms(bytes_of(kSecretToken))});
  }

  // Every place of `text` where a secret shows; `where` names it.
  void scan(const std::string& where, const std::string& text) {
    ++places_;
    for (const auto& secret : secrets_) {
      if (auto form = find_form(text, secret.forms)) {
        ADD_FAILURE() << secret.name << " appears in " << where << " (as \"" << *form << "\")";
      }
    }
  }

  // The extension's command line and environment; then, through a whole session's end, its
  // log and every file of the product but the keychain item that keeps the token (0600).
  void scan_everywhere() {
    for (const auto* file : {"cmdline", "environ"}) {
      scan(fmt::format("/proc/<extension>/{}", file),
           read_text(fmt::format("/proc/{}/{}", extension_->pid(), file)));
    }
    ASSERT_NO_FATAL_FAILURE(stop());
    scan("the extension's log", extension_log());

    const auto keychain = directory_ / "state" / "keychain";
    bool token_kept = false;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory_, error)) {
      if (!entry.is_regular_file()) continue;
      const auto& path = entry.path();
      const auto text = read_text(path);
      const bool in_keychain = path.native().starts_with(keychain.native() + "/");
      if (in_keychain && find_form(text, secrets_.front().forms)) {
        token_kept = true;
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
        continue;
      }
      scan(path.native(), text);
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(token_kept) << "the keychain keeps no item with the token";
    EXPECT_GT(places_, 3u);
  }

  std::vector<Secret> secrets_;
  unsigned places_ = 0;
};

TEST_F(SecretScan, TokenAndPrivateKeyAppearNowhereButTheKeychainItem) {
  ASSERT_NO_FATAL_FAILURE(connect_with_token({{"kill_switch", false}}));
  const auto issued = world_->service().issued();
  ASSERT_FALSE(issued.empty());
  const auto private_key = uapi_private_key_in_memory(extension_->pid(), issued.back().public_key);
  if (private_key) {
    secrets_.push_back({"the WireGuard private key", secret_forms(*private_key)});
  } else {
    std::cout << "The WireGuard private key is not in the extension's memory as UAPI text: "
                 "scanning for the token only.\n";
  }
  RecordProperty("private_key_scanned", private_key ? "yes" : "no");
  scan_everywhere();
}

// OpenVPN's keys: the device key the extension made for the connect (found in its memory)
// and the tls-crypt-v2 client key of the offer (made here for the service's server key).
TEST_F(SecretScan, TokenAndOpenVpnKeysAppearNowhereButTheKeychainItem) {
  const auto made = world_->internet().run(
      {"openvpn", "--tls-crypt-v2",
       (world_->world().directory() / "service" / "openvpn-tls-crypt-v2.key").native(), "--genkey",
       "tls-crypt-v2-client"});
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->status, 0) << made->text;
  const auto begin = made->text.find("-----BEGIN ");
  const auto end = made->text.find("-----\n", made->text.find("-----END "));
  ASSERT_NE(end, std::string::npos) << made->text;
  const std::string client_key = made->text.substr(begin, end + 6 - begin);
  auto locations = world_->locations();
  for (auto& server : locations.front().servers) server.openvpn->tls_crypt_v2 = client_key;
  world_->service().set_locations(std::move(locations));

  ASSERT_NO_FATAL_FAILURE(connect_with_token(
      {{"kill_switch", false}, {"transport_mode", "openvpn"}, {"openvpn_transport", "udp"}}));
  // The key's first 256 bytes are the client's own keys; the rest is wrapped for the server.
  const auto tls_crypt_forms = pem_secret_forms(client_key, kTlsCryptClientKeys);
  ASSERT_FALSE(tls_crypt_forms.empty()) << client_key;
  secrets_.push_back({"the tls-crypt-v2 client key", tls_crypt_forms});
  unsigned device_keys = 0;
  for (const auto& pem : pem_blocks_in_memory(extension_->pid(), "PRIVATE KEY")) {
    auto forms = p256_key_forms(pem);
    if (forms.empty()) continue;
    ++device_keys;
    secrets_.push_back({"the OpenVPN device key", std::move(forms)});
  }
  ASSERT_GT(device_keys, 0u) << "no P-256 key in the extension's memory";
  scan_everywhere();
}

}  // namespace
}  // namespace qv::e2e
