/*
 * Checks OpenVPN enrollment, which yields a new private key and a certificate request for it, both
 * as PEM text, along with the DER and PEM writers. The writers are tested alone at the sizes where
 * their output changes shape. The request is then checked in three ways: byte by byte against the
 * PKCS#10 layout, through OpenSSL's parser, and by the openssl program where one is installed. The
 * fixture makes a new enrollment for each of its tests.
 */
#include "qv/vpn/enrollment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; it is passed on so that the spawned tool inherits
// the environment.
extern char** environ;

namespace qv::vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These deleters let unique_ptr free OpenSSL's objects on every way out, including the early
// return of a failed ASSERT.
struct ReqFree {
  void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Req = std::unique_ptr<X509_REQ, ReqFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A final line break adds no empty line: "a\nb\n" gives "a" and "b". Empty lines in between are
// kept.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // Without a line break left, npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The bytes inside a PEM block, through OpenSSL's own decoder.
Bytes pem_body(std::string_view text) {
  const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  EXPECT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &size), 1);
  Bytes bytes(data, data + size);
  // PEM_read_bio allocated these three for the caller. The bytes have been copied by now, and
  // OPENSSL_free accepts the null pointers that a failed read leaves.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return bytes;
}

// Reads pairs of hex digits with blanks between them: "30 62" gives the bytes 0x30 and 0x62.
Bytes hex(std::string_view text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    while (text[i] == ' ') ++i;
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(DerTest, WritesTheShortestDefiniteLength) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  // The sizes sit on both sides of each change in the length field. Up to 127 the length is a
  // single byte; beyond that comes 0x80 plus the number of length bytes, then the length with its
  // highest byte first. So 127 gives 7F, 128 gives 81 80 and 256 gives 82 01 00.
  const Case cases[] = {
      {0, {0x04, 0x00}},
      {1, {0x04, 0x01}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {255, {0x04, 0x81, 0xFF}},
      {256, {0x04, 0x82, 0x01, 0x00}},
      {65535, {0x04, 0x82, 0xFF, 0xFF}},
      {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  for (const auto& [size, header] : cases) {
    const Bytes content(size, 0xAB);
    const auto element = der(0x04, content);
    ASSERT_EQ(element.size(), header.size() + size) << size;
    EXPECT_EQ(Bytes(element.begin(), element.begin() + static_cast<long>(header.size())), header)
        << size;
    EXPECT_TRUE(
        std::equal(content.begin(), content.end(), element.end() - static_cast<long>(size)));
  }
}

TEST(PemTest, CutsBase64IntoLinesOf64) {
  // 48 bytes are exactly 64 Base64 characters, so one full line must not be followed by an empty
  // one.
  const auto full_line = pem("TEST", Bytes(48, 0xFF));
  EXPECT_EQ(full_line.view(),
            "-----BEGIN TEST-----\n" + std::string(64, '/') + "\n-----END TEST-----\n");

  // One byte more needs a second line: the 49th byte alone becomes two characters and two of
  // padding. With the BEGIN and END lines that makes four.
  const auto lines = lines_of(pem("TEST", Bytes(49, 0)).view());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], std::string(64, 'A'));
  EXPECT_EQ(lines[2], "AA==");

  // Empty content gives no line at all between BEGIN and END.
  EXPECT_EQ(pem("CERTIFICATE REQUEST", {}).view(),
            "-----BEGIN CERTIFICATE REQUEST-----\n-----END CERTIFICATE REQUEST-----\n");
  EXPECT_EQ(pem("X", Bytes{'f', 'o', 'o', 'b'}).view(),
            "-----BEGIN X-----\nZm9vYg==\n-----END X-----\n");
}

// Checks the PEM frame of an enrollment text and returns the Base64 lines.
void expect_pem_frame(std::string_view text, std::string_view label) {
  // A failed ASSERT leaves just this helper, and the calling test goes on.
  ASSERT_TRUE(text.ends_with('\n'));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + std::string(label) + "-----");
  EXPECT_EQ(lines.back(), "-----END " + std::string(label) + "-----");
  // The loop leaves out the BEGIN and END lines. Of the Base64 lines, those before the last must
  // be full, while the last may hold 4 to 64 characters.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << label << " line " << i;
    } else {
      EXPECT_GE(lines[i].size(), 4u);
      EXPECT_LE(lines[i].size(), 64u);
    }
  }
}

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto result = openvpn_enrollment();
    // When this fails, GoogleTest skips the test body, so enrollment() is not called on an empty
    // optional.
    ASSERT_TRUE(result.has_value()) << result.error().text;
    enrollment_.emplace(std::move(*result));
  }
  const Enrollment& enrollment() const { return *enrollment_; }

 private:
  std::optional<Enrollment> enrollment_;
};

TEST_F(EnrollmentTest, BothTextsArePemBlocks) {
  expect_pem_frame(enrollment().key.view(), "PRIVATE KEY");
  expect_pem_frame(enrollment().certificate_request, "CERTIFICATE REQUEST");
}

TEST_F(EnrollmentTest, RequestIsTheHandBuiltPkcs10WithAnEmptySubject) {
  const auto der_bytes = pem_body(enrollment().certificate_request);
  // CertificationRequestInfo: version 0, empty subject, P-256 key, empty attributes.
  const auto info_prefix = hex(
      "30 62 02 01 00 30 00 30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"
      " 03 42 00 04");
  // The parts have known sizes: at most 3 bytes of outer header, 2 + 0x62 = 100 for the info and 2
  // + 0x0A = 12 for the algorithm.
  ASSERT_GT(der_bytes.size(), 3 + 100 + 12u);
  // The outer SEQUENCE: short form for a 64-byte signature, 81 xx otherwise.
  const std::size_t header = der_bytes[1] == 0x81 ? 3 : 2;
  EXPECT_EQ(der_bytes[0], 0x30);
  // In both forms the byte just before the content is its length: index 1 in the short form, index
  // 2 after 81.
  EXPECT_EQ(der_bytes.size() - header, der_bytes[header - 1]);
  const Bytes info(der_bytes.begin() + static_cast<long>(header),
                   der_bytes.begin() + static_cast<long>(header + 100));
  EXPECT_EQ(Bytes(info.begin(), info.begin() + static_cast<long>(info_prefix.size())), info_prefix);
  EXPECT_EQ(Bytes(info.end() - 2, info.end()), hex("A0 00"));
  const Bytes algorithm(der_bytes.begin() + static_cast<long>(header + 100),
                        der_bytes.begin() + static_cast<long>(header + 112));
  EXPECT_EQ(algorithm, hex("30 0A 06 08 2A 86 48 CE 3D 04 03 02"));
  // The signature is a BIT STRING: its tag, a length byte, then the number of unused bits, which
  // is 0 for whole bytes.
  EXPECT_EQ(der_bytes[header + 112], 0x03);
  EXPECT_EQ(der_bytes[header + 114], 0x00);

  // d2i_X509_REQ moves this pointer past what it has read. Finding it at the end afterwards shows
  // that no bytes trail the request.
  const auto* in = der_bytes.data();
  const Req req(d2i_X509_REQ(nullptr, &in, static_cast<long>(der_bytes.size())));
  ASSERT_TRUE(req);
  EXPECT_EQ(in, der_bytes.data() + der_bytes.size());
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);

  // A get0 function lends its result: the key belongs to the request and must not be freed here.
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(public_key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(public_key, "EC"));
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(public_key, "group", group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The request is signed with the key it contains. OpenSSL returns 0 or a negative number on
  // failure, hence the comparison with 1.
  EXPECT_EQ(X509_REQ_verify(req.get(), public_key), 1);
}

TEST_F(EnrollmentTest, KeyIsThePkcs8PrivateKeyOfTheRequest) {
  const auto key_view = enrollment().key.view();
  // The BIO reads the key text in place, so the enrollment has to outlive it.
  const Bio key_bio(BIO_new_mem_buf(key_view.data(), static_cast<int>(key_view.size())));
  const Pkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);

  const auto& request = enrollment().certificate_request;
  const Bio req_bio(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
  const Req req(PEM_read_bio_X509_REQ(req_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  // EVP_PKEY_eq compares the public parts, which ties the private key text to the request.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_REQ_get0_pubkey(req.get())), 1);
}

TEST_F(EnrollmentTest, EveryEnrollmentIsNew) {
  // The fixture already made one enrollment; a second must share neither the key nor the request.
  const auto second = openvpn_enrollment();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->key.view(), enrollment().key.view());
  EXPECT_NE(second->certificate_request, enrollment().certificate_request);
}

// Tries the PATH entries in order and takes the first with an executable of that name. posix_spawn
// does no such search, so it needs the path found here.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const auto candidate = std::filesystem::path(rest.substr(0, end)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::nullopt;
}

// The tool's exit status does not tell a failed verification apart (OpenSSL 3.0 exits 0
// either way), so its report is read as well.
TEST_F(EnrollmentTest, OpensslToolVerifiesTheRequest) {
  const auto openssl = find_program("openssl");
  if (!openssl) GTEST_SKIP() << "no openssl program";

  // The process id keeps test processes that run at the same time from sharing files.
  const auto base =
      std::filesystem::temp_directory_path() / ("qv-enrollment-" + std::to_string(getpid()));
  const std::string input = base.string() + ".csr";
  const std::string report = base.string() + ".out";
  // The temporary stream is closed at the end of this statement, so the request is on disk before
  // the tool starts.
  std::ofstream(input) << enrollment().certificate_request;
  const std::string program = openssl->string();
  // posix_spawn wants a null-terminated array of non-const pointers. They point into program and
  // input, which must stay alive until the call.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>("req"),
                             const_cast<char*>("-verify"),
                             const_cast<char*>("-noout"),
                             const_cast<char*>("-in"),
                             const_cast<char*>(input.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The order matters: stdout already goes to the report file when stderr is made a copy of it.
  // The other way round, stderr would stay on the test's own output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  // Destroyed before the check, so that a failed spawn releases the actions too. posix_spawn
  // returns its error number directly.
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  // The report is complete only once the tool has exited, so wait before reading it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::stringstream said;
  said << std::ifstream(report).rdbuf();
  // Both files are removed before the checks that follow, so a failure there leaves nothing
  // behind.
  std::filesystem::remove(input);
  std::filesystem::remove(report);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << said.str();
  EXPECT_NE(said.str().find("verify OK"), std::string::npos) << said.str();
  EXPECT_EQ(said.str().find("failure"), std::string::npos) << said.str();
}

}  // namespace
}  // namespace qv::vpn
