/*
 * Takes one user through sign-in, connection and sign-out, with requests that really reach a
 * LocalService. Each step edits the shared settings or decides the device code, runs one pass on
 * the pool, then reads the store and the service for the effect. The steps build on each other and
 * can't be reordered. Polls run because the test asks for them, not because a scheduled delay has
 * passed.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "qv/browser_provider/engine.hpp"
#include "qv/system_trust/system_trust.hpp"
#include "qv/local_service/local_service.hpp"

namespace qv::browser_provider {
namespace {

using browser_core::ConnectionStatus;
using browser_core::SharedSettings;

// The real clients against the local service and its leasing exit, from the device-code
// sign-in to the sign-out; only the connection check is stood in for (its own tests run it
// through an exit).
TEST(EngineService, SignsInConnectsThroughALeaseAndSignsOut) {
  qv::local_service::LocalService::Options options;
  qv::local_service::BrowserExitOptions exit;
  exit.id = "de-exit";
  exit.host_name = "127.0.0.1";
  exit.modes = {{6, 0}};
  // Differs from `host_name`, so showing the host's address in place of the egress address would
  // fail the test.
  exit.egress_ip = "127.0.0.2";
  options.browser.exits = {exit};
  auto started = qv::local_service::LocalService::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  // Comes before the clients are made, so their first request already meets the service's own CA.
  system_trust::trust_only(service.ca_file());

  char pattern[] = "/tmp/qv-engine-service-XXXXXX";
  // mkdtemp() writes the final name over the X's, hence the mutable array, and the path is taken
  // from it afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  base::SystemWallClock wall;
  browser_core::SharedStore store(folder / "state", wall);
  auto identity = std::make_shared<browser_core::BrowserIdentity>(folder / "identity.json", false);
  asio::thread_pool pool(2);

  EngineClientOptions clientOptions;
  clientOptions.executor = pool.get_executor();
  clientOptions.pool = &pool;
  clientOptions.identity = identity;
  clientOptions.wall = &wall;
  clientOptions.bases = {service.base_url() + "/browser", service.base_url(), service.base_url()};
  auto clients = make_engine_clients(clientOptions);
  std::vector<std::string> checked;
  clients.probe = [&checked](browser_core::Server server, browser_core::Credential credential)
      -> asio::awaitable<BrowserResult<ProbeAnswer>> {
    checked.push_back(server.id + " " + credential.node);
    co_return ProbeAnswer{*server.egressIP, 12};
  };
  std::vector<std::pair<Trigger, double>> scheduled;
  Engine engine(EngineSetup{
      store, identity, "3.1.0", [&scheduled](Trigger t, double s) { scheduled.emplace_back(t, s); },
      clients, &wall, browser_core::system_random(), std::nullopt, folder / "machine-id"});
  // Blocks the test's own thread, not one of the pool's, until the pass has ended.
  const auto apply = [&](Trigger trigger) {
    return asio::co_spawn(pool, engine.apply(trigger, false), asio::use_future).get();
  };
  const auto edit = [&](const std::function<void(SharedSettings&)>& change) {
    ASSERT_TRUE(store.updateSettings([&](SharedSettings& s) -> browser_core::Expected<void> {
      change(s);
      return {};
    }));
  };

  // The first pass takes the counters as it finds them. Without it, the raised pairSeq below would
  // start no code.
  edit([](SharedSettings& s) { s.desired = true; });
  apply(Trigger::settings);
  EXPECT_EQ(store.runtime()->appRequired, browser_core::AppRoute::signin);

  edit([](SharedSettings& s) { ++s.pairSeq; });
  apply(Trigger::settings);
  const auto pairing = store.runtime()->pairing;
  ASSERT_TRUE(pairing) << store.runtime()->error.value_or("");
  // One poll was asked for. The callback just records it, so the test makes that pass itself after
  // approving the code.
  ASSERT_EQ(scheduled.size(), 1u);
  const auto codes = service.device_codes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].device_key_thumbprint, identity->deviceKey()->thumbprint());
  ASSERT_TRUE(
      service.decide_device_code(pairing->userCode, qv::local_service::DeviceCodeState::approved));

  // This single pass polls, stores the token, fetches the account and servers, and connects.
  const auto connected = apply(Trigger::pairPoll);
  const auto runtime = *store.runtime();
  ASSERT_EQ(runtime.status, ConnectionStatus::connected) << runtime.error.value_or("");
  EXPECT_FALSE(runtime.pairing);
  EXPECT_EQ(runtime.ip, "127.0.0.2");
  EXPECT_EQ(store.account()->email, "browser@quorvel.test");
  // One check in all, with a credential whose node is the chosen server.
  EXPECT_EQ(checked, std::vector<std::string>{"de-exit de-exit"});
  ASSERT_TRUE(connected.credential && connected.renewAt);
  EXPECT_EQ(service.leases().size(), 1u);

  edit([](SharedSettings& s) { ++s.logoutSeq; });
  apply(Trigger::settings);
  EXPECT_TRUE(service.leases().empty()) << "the lease is closed at the exit";
  // The message is evaluated on failure alone, which is when there is an error to dereference.
  EXPECT_FALSE(store.runtime()->error) << *store.runtime()->error;
  EXPECT_FALSE(std::filesystem::exists(identity->file()));
  EXPECT_TRUE(store.servers().empty());
  EXPECT_EQ(store.runtime()->appRequired, browser_core::AppRoute::signin);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qv::browser_provider
