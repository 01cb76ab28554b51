#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "product_world.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world_user.hpp"

// The desktop app's VPN side as an unprivileged user of the machine: qv-desktop-vpn runs as
// that user (its own HOME, so its own data folder and user keychain) against the real
// tunnel-extension, which allows that uid, and the local service.
namespace qv::e2e {

class DesktopVpnWorld : public ProductWorld {
 protected:
  static constexpr uid_t kUserId = 4242;
  static constexpr gid_t kGroupId = 4242;
  // The user's sign-in: a desktop token whose claims the app decodes (it expires in 2100),
  // accepted by the service beside kToken.
  static constexpr std::string_view kSessionToken =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJ1c2VySWQiOiJlMmUiLCJlbWFpbCI6ImUyZUBleGFtcGxlLmNvbSIsImRldmljZUZpbmdlcnByaW50IjoiZTJlIiwi"
      "dHlwZSI6ImRlc2t0b3AiLCJleHAiOjQxMDI0NDQ4MDAsInBsYW5Db2RlIjoicGx1cyJ9.ZTJlLXNpZ25hdHVyZQ";

  void SetUp() override;
  void TearDown() override;

  // Runs once the user exists and before its sign-in token is seeded: a world that gives the
  // user more (a desktop session) prepares it here and may extend `user_`'s environment.
  virtual void prepare_user() {}

  // Puts `token` into the user's keychain as the account code would, from a child running as
  // the user; an empty token removes it.
  void seed_token(std::string_view token);

  // Starts qv-desktop-vpn as the user (a fatal failure when it cannot start).
  world::Conversation& start_app();
  // Stops it (SIGTERM) and forgets it.
  void stop_app();

  // Sends {"command": name, "args": args} and waits for its answer line; gives the line.
  Json command(std::string_view name, const Json& args = Json::object(),
               std::chrono::seconds bound = std::chrono::seconds(120));
  // The same for {"hook": name}.
  Json hook(std::string_view name, const Json& args = Json::object(),
            std::chrono::seconds bound = std::chrono::seconds(120));

  // The event lines {"event": name, "payload": ...} from line `from` on.
  std::vector<Json> events(std::string_view name, std::size_t from = 0) const;
  // Waits for an event line named `name` whose payload `match` accepts; its index.
  std::optional<std::size_t> wait_for_event(std::string_view name,
                                            const std::function<bool(const Json&)>& match,
                                            std::chrono::seconds bound, std::size_t from = 0);
  // The number of output lines so far.
  std::size_t line_count() const;

  // The user's data folder and "vpn-link.json" in it (null when unreadable).
  std::filesystem::path data_folder() const;
  Json link_file() const;
  // Whether the extension keeps a sign-in token in its System keychain.
  bool system_keychain_has_token() const;

  // What the app and the extension wrote, for failure messages.
  std::string logs() const;

  // The "type" of the answer of an answer line ("" when it has none).
  static std::string answer_type(const Json& line);
  // "state_changed" to `type` ("connected", ...).
  static std::function<bool(const Json&)> state_is(std::string_view type);

  world::WorldUser user_;
  std::unique_ptr<world::Conversation> app_;
  std::uint64_t next_id_ = 1;
  int app_starts_ = 0;

 private:
  Json exchange(const char* kind, std::string_view name, const Json& args,
                std::chrono::seconds bound);
};

}  // namespace qv::e2e
