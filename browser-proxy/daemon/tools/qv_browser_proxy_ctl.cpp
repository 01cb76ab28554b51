// Calls the browser-proxy daemon on its socket, for tests and the demo.
//
//   qv-browser-proxy-ctl [--socket PATH] [--proxy-program PATH] [--group-folder DIR]
//                        [--timeout MS] COMMAND [ARGUMENT]
//
// Commands: sync (sends the group folder's settings and mirrors the snapshot into it),
// message [TEXT], save FILE ("-": standard input), load, remove, start, stop, status. The
// daemon is trusted only as root running the proxy program (by default "browser-proxy" beside
// this program).
//
// Prints the answer's value (message: the reply as it came). Exit status: 0 done, 1 the call
// failed or the daemon refused (the reason on standard error), 2 bad arguments, 3 a null reply.

#include <fmt/core.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qv/browser_core/provider_sync.hpp"
#include "qv/netext/proxy_service.hpp"
#include "qv/xpc/call.hpp"

namespace {

using namespace qv;
namespace call = netext::proxy_call;

const std::map<std::string_view, std::uint8_t> kCommands = {
    {"message", call::kMessage}, {"save", call::kSaveConfiguration},
    {"load", call::kLoadConfiguration}, {"remove", call::kRemoveConfiguration},
    {"start", call::kStart}, {"stop", call::kStop}, {"status", call::kStatus}};

int usage() {
  fmt::print(stderr,
             "usage: qv-browser-proxy-ctl [--socket PATH] [--proxy-program PATH] "
             "[--group-folder DIR] [--timeout MS] "
             "sync|message [TEXT]|save FILE|load|remove|start|stop|status\n");
  return 2;
}

std::optional<std::string> read_all(const std::string& file) {
  if (file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path socket = browser_core::kProviderSocket;
  std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "browser-proxy";
  std::filesystem::path group_folder = browser_core::kDefaultGroupFolder;
  std::chrono::milliseconds timeout{15'000};
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--socket") {
      socket = argv[i + 1];
    } else if (flag == "--proxy-program") {
      program = argv[i + 1];
    } else if (flag == "--group-folder") {
      group_folder = argv[i + 1];
    } else if (flag == "--timeout") {
      timeout = std::chrono::milliseconds(std::atol(argv[i + 1]));
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  const std::string_view command = argv[i];
  const std::string argument = i + 1 < argc ? argv[i + 1] : "";
  if (i + 2 < argc) return usage();
  const auto trusted = browser_core::providerRequirement(program);

  if (command == "sync") {
    const browser_core::ProviderLink link(socket, trusted, timeout);
    if (!link.sync(browser_core::SharedStore(group_folder / "state"))) {
      fmt::print(stderr, "the sync failed\n");
      return 1;
    }
    return 0;
  }
  const auto kind = kCommands.find(command);
  if (kind == kCommands.end()) return usage();
  std::string body;
  if (command == "save") {
    const auto text = read_all(argument);
    if (!text) {
      fmt::print(stderr, "cannot read {}\n", argument);
      return 1;
    }
    body = *text;
  } else if (command == "message") {
    body = argument;
  }

  const auto reply =
      xpc::call({.socket_path = socket, .service = trusted, .timeout = timeout}, kind->second, body);
  if (!reply) {
    fmt::print(stderr, "{}\n", reply.error());
    return 1;
  }
  if (!*reply) return 3;
  if (command == "message") {
    fmt::print("{}\n", **reply);
    return 0;
  }
  const auto answer = nlohmann::json::parse(**reply, nullptr, false);
  if (!answer.is_object() || !answer.contains("ok")) {
    fmt::print(stderr, "the daemon's answer is not understood\n");
    return 1;
  }
  if (answer["ok"] != true) {
    fmt::print(stderr, "{}\n", answer.value("error", std::string("refused")));
    return 1;
  }
  fmt::print("{}\n", answer["value"].dump());
  return 0;
}
