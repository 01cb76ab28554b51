/*
 * Holds the process-wide app host and answers the commands that list apps, describe chosen ones
 * and let the user pick a file. Each command gets the host as a shared pointer, which its
 * coroutine keeps for its whole run. Disk work goes through the host's blocking runner, and a
 * missing host or a failed run turns into an empty array or null instead of an error.
 */
#include "qv/desktop_vpn/split_app_commands.hpp"

#include <mutex>

#include "qv/base/blocking.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/desktop_vpn/split_apps.hpp"

namespace qv::desktop_vpn {
namespace {

struct HostCell {
  std::mutex mutex;
  std::shared_ptr<AppHost> host;
};

HostCell& host_cell() {
  static HostCell cell;
  return cell;
}

}  // namespace

std::shared_ptr<AppHost> app_host() {
  auto& cell = host_cell();
  std::lock_guard lock(cell.mutex);
  return cell.host;
}

void set_app_host(std::shared_ptr<AppHost> host) {
  auto& cell = host_cell();
  std::lock_guard lock(cell.mutex);
  cell.host = std::move(host);
}

namespace split {
namespace {

// The sender goes to the host alone: a host that drops the answer unanswered ends the wait.
void ask_for_file(AppHost& host, std::string title,
                  base::OneShotSender<std::optional<std::string>> sender) {
  // Shared ownership makes the callback copyable although it carries a sender that is moved in.
  auto shared =
      std::make_shared<base::OneShotSender<std::optional<std::string>>>(std::move(sender));
  host.pick_file(std::move(title), [shared = std::move(shared)](std::optional<std::string> path) {
    shared->send(std::move(path));
  });
}

}  // namespace

asio::awaitable<json::Json> installed_apps_command(std::shared_ptr<AppHost> host) {
  if (!host) co_return json::Json::array();
  auto work = [] { return installed_apps(application_folders()); };
  auto listed = co_await base::run_blocking(host->blocking(), std::move(work));
  if (!listed) co_return json::Json::array();
  co_return to_json(*listed);
}

asio::awaitable<json::Json> app_details_command(std::shared_ptr<AppHost> host,
                                                std::vector<std::string> paths) {
  if (!host) co_return json::Json::array();
  // Built outside the co_await: g++ 12 mishandles class temporaries inside one.
  auto work = [paths = std::move(paths)] {
    std::vector<AppDetails> list;
    // Gives one entry per path in the order asked for, even for a path that is no desktop entry.
    for (const auto& path : paths) list.push_back(app_details(path, true));
    return list;
  };
  auto found = co_await base::run_blocking(host->blocking(), std::move(work));
  if (!found) co_return json::Json::array();
  co_return to_json(*found);
}

asio::awaitable<json::Json> pick_app_command(std::shared_ptr<AppHost> host, std::string title) {
  if (!host) co_return json::Json();
  auto [sender, receiver] = base::make_one_shot<std::optional<std::string>>();
  ask_for_file(*host, std::move(title), std::move(sender));
  auto picked = co_await receiver.receive();
  // The outer value is missing when no answer came, the inner one when the answer held no path.
  // Both give null.
  if (!picked || !*picked) co_return json::Json();
  co_return json::Json(**picked);
}

}  // namespace split
}  // namespace qv::desktop_vpn
