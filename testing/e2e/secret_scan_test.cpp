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

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// At debug level, with a known token and the private key the extension made, connected.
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

  // Every place of `text` where a secret shows; `where` names it.
  void scan(const std::string& where, const std::string& text) {
    ++places_;
    for (const auto& secret : secrets_) {
      if (auto form = find_form(text, secret.forms)) {
        ADD_FAILURE() << secret.name << " appears in " << where << " (as \"" << *form << "\")";
      }
    }
  }

  std::vector<Secret> secrets_;
  unsigned places_ = 0;
};

TEST_F(SecretScan, TokenAndPrivateKeyAppearNowhereButTheKeychainItem) {
  world_->service().add_token(std::string(kSecretToken));
  ASSERT_NO_FATAL_FAILURE(save_settings({{"kill_switch", false}}));
  auto started =
      client_->start(Json{{"connect", {{"location", kLocation}, {"token", kSecretToken}}}});
  ASSERT_TRUE(started.has_value()) << started.error();
  const Json state = wait_for_state("connected", std::chrono::seconds(30));
  ASSERT_EQ(state.value("type", ""), "connected") << state.dump() << "\n" << extension_log();
  EXPECT_EQ(ping_target().status, 0);

  secrets_.push_back({"the sign-in token", secret_forms(bytes_of(kSecretToken))});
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

  for (const auto* file : {"cmdline", "environ"}) {
    scan(fmt::format("/proc/<extension>/{}", file),
         read_text(fmt::format("/proc/{}/{}", extension_->pid(), file)));
  }
  // Through a whole session: the logs of the disconnect too.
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

}  // namespace
}  // namespace qv::e2e
