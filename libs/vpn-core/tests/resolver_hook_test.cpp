#include "qv/vpn_core/resolver_hook.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "qv/api/middleware_client.hpp"
#include "qv/brand/brand.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/local_service/local_service.hpp"
#include "resolver_test_support.hpp"

namespace qv::vpn_core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClientKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// The VPN API client reaches the service by its product host name only through the core's
// resolver, which falls back to the addresses that last worked when the lookup hangs.
class ResolverHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::local_service::LocalService::start({});
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    system_trust::trust_only(service->ca_file());
  }
  void TearDown() override {
    fake.release_all();
    threads.join_all();
  }

  api::MiddlewareClient client(const Resolver& resolver) {
    auto base = "https://api.quorvel.com:" + std::to_string(service->port());
    auto made = api::MiddlewareClient::create(base, std::string(brand::kBrand.user_agent()));
    EXPECT_TRUE(made);
    return std::move(*made).with_resolver(std::make_shared<ResolverHook>(resolver));
  }

  std::unique_ptr<qv::local_service::LocalService> service;
  testing::TempDir dir;
  testing::FakeLookup fake;
  testing::OwnedThreads threads;
};

TEST_F(ResolverHookTest, TheApiClientConnectsThroughTheResolverAndItsKeptAddresses) {
  Resolver resolver(dir.path() / "dns.json",
                    ResolverOptions{fake.function(), 50ms, threads.spawner(), {}});
  auto api = client(resolver);
  api::ConnectRequest request{.location = "local"};

  fake.answer("api.quorvel.com", testing::ips({"127.0.0.1"}));
  auto first = api.connect_v2(request, "token", kClientKey);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(testing::read_text(dir.path() / "dns.json"), R"({"api.quorvel.com":["127.0.0.1"]})");

  // The system's resolver stops answering: the kept address still reaches the service.
  fake.hold("api.quorvel.com");
  auto second = api.connect_v2(request, "token", kClientKey);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(ResolverHookTest, ANameThatNeverResolvedFailsTheCallWithTheLookupText) {
  Resolver resolver(dir.path() / "dns.json",
                    ResolverOptions{fake.function(), 50ms, threads.spawner(), {}});
  auto api = client(resolver);
  auto answer = api.connect_v2(api::ConnectRequest{.location = "local"}, "token", kClientKey);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("name not known"), std::string::npos)
      << answer.error().text();
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace qv::vpn_core
