// The published update: the feed for older builds only, the archive it names, and an archive
// that the app's own checks accept with the release key's public half.

#include "qv/local_service/update_publisher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "qv/base/encoding.hpp"
#include "qv/update/archive_check.hpp"
#include "qv/update/unpack.hpp"

namespace qv::local_service {
namespace {

namespace fs = std::filesystem;

// The halves are kept in the forms their users take: Base64 text for UpdatePublisher, raw bytes
// for check_archive().
struct KeyPair {
  std::string private_base64;
  std::vector<std::uint8_t> public_raw;
};

// Makes a fresh Ed25519 pair per call, whose raw halves are 32 bytes each. The smart pointers own
// the context and the generated key.
KeyPair make_key_pair() {
  EVP_PKEY* made = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(context.get());
  EVP_PKEY_keygen(context.get(), &made);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
  std::vector<std::uint8_t> raw(32), pub(32);
  size_t size = 32;
  EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &size);
  // `size` is both capacity and result, so it is set again before the second call.
  size = 32;
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size);
  return {base::base64_encode(raw), pub};
}

// The process id in the directory name keeps test processes running at the same time apart.
TEST(UpdatePublisher, OffersTheSignedArchiveToOlderBuildsOnly) {
  const auto root = fs::temp_directory_path() / ("qv-publish-" + std::to_string(::getpid()));
  const auto bundle = root / "QuorvelVPN.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // publish() reads the bundle.
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.bransk.quorvel.direct</string><key>CFBundleVersion</key><string>8</string>"
         "</dict></plist>";
  std::ofstream(bundle / "Contents" / "MacOS" / "desktop-app") << "new";
  const auto key = make_key_pair();

  // Without a private key there is nothing to sign with, and publish() reports false.
  UpdatePublisher unkeyed(std::nullopt);
  EXPECT_FALSE(unkeyed.publish({"1.8", "8", bundle}));
  UpdatePublisher publisher(key.private_base64);
  // Before the first publish even an older build gets 204, no update.
  EXPECT_EQ(publisher.answer("GET", "/api/latest", "7").status, 204);
  ASSERT_TRUE(publisher.publish({"1.8", "8", bundle}));

  // With build 8 published, 8 is current and 9 is newer, so both get 204; 7 is older and gets the
  // feed.
  EXPECT_EQ(publisher.answer("GET", "/api/latest", "8").status, 204);
  EXPECT_EQ(publisher.answer("GET", "/api/latest", "9").status, 204);
  const auto offered = publisher.answer("GET", "/api/latest", "7");
  ASSERT_EQ(offered.status, 200);
  const auto feed = nlohmann::json::parse(offered.body);
  EXPECT_EQ(feed["version"], "1.8");
  EXPECT_EQ(feed["build"], "8");
  EXPECT_EQ(feed["url"], "https://updates.quorvel.com/files/8.tar.gz");
  // The archive is served under the published build's name; another build number is not found.
  EXPECT_EQ(publisher.answer("GET", "/files/7.tar.gz", "").status, 404);
  const auto file = publisher.answer("GET", "/files/8.tar.gz", "");
  ASSERT_EQ(file.status, 200);
  EXPECT_TRUE(UpdatePublisher::serves("updates.quorvel.com"));
  EXPECT_TRUE(UpdatePublisher::serves("updates.quorvel.com:443"));
  EXPECT_FALSE(UpdatePublisher::serves("api.quorvel.com"));

  const auto archive = root / "download.tar.gz";
  std::ofstream(archive, std::ios::binary) << file.body;
  // Length, digest and signature come from the feed and the bytes from the file answer, so this
  // proves that the two match.
  const update::ArchiveExpectation expected{feed["length"].get<std::uint64_t>(),
                                            feed["sha256"].get<std::string>(),
                                            feed["signature"].get<std::string>()};
  EXPECT_TRUE(update::check_archive(archive, expected, key.public_raw));
  fs::create_directories(root / "out");
  ASSERT_TRUE(update::unpack_bundle(archive, root / "out", "QuorvelVPN.app"));
  // Read from the unpacked copy, which shows that the bundle's Info.plist survived packing and
  // unpacking.
  EXPECT_EQ(update::read_bundle_info(root / "out" / "QuorvelVPN.app")->build, "8");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::local_service
