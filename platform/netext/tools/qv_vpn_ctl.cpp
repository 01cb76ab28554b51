// qv-vpn-ctl: drives the system VPN service from a shell.
//
//   qv-vpn-ctl [--socket PATH] [--split-proxy] COMMAND [OPTIONS]
//
// Sign-in tokens are read from files (or stdin with "-"), never taken from the command line,
// where every user could read them, and are never printed.

#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qv/netext/client.hpp"
#include "qv/netext/service.hpp"

namespace {

using nlohmann::json;
using qv::netext::StatusReport;
using qv::netext::TunnelConfiguration;
using qv::netext::VpnServiceClient;
using qv::netext::VpnStatus;

// These are the process's exit codes. A usage failure also prints the usage text, while a plain
// failure prints just its message.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    R"(usage: qv-vpn-ctl [--socket PATH] [--split-proxy] COMMAND [OPTIONS]

--split-proxy: the commands act on the split proxy's configuration, not the packet tunnel's

commands:
  save (--settings-file F | --split-file F) [--description D] [--disabled]
       [--include-all-networks] [--exclude-local-networks] [--enforce-routes]
       [--on-demand] [--on-demand-rule ACTION[:INTERFACE[:SSID[,SSID...]]]]...
                        store the VPN configuration (ACTION: connect, disconnect, ignore;
                        INTERFACE: any, ethernet, wifi)
  load                  print the stored configuration
  remove                remove the stored configuration
  start [--connect-location L] [--connect-token-file F|-] [--forget-token]
        [--start-id X] [--options-json J]
                        start the tunnel and wait for the outcome
  stop                  stop the tunnel and wait until it is down
  message TEXT          send a provider message and print its reply
  status                print the status
  follow                print every status change until interrupted
)";

// An empty text means that no message line is printed, either because the usage text says enough
// or because the outcome has already been shown.
struct Failure {
  int code;
  std::string text;
};

using Args = std::span<char* const>;

// Takes the value after the option at `i`.
std::optional<std::string> value_of(Args args, std::size_t& i) {
  // Moves `i` onto the value, so the caller's loop steps past it. The next word is taken whatever
  // it looks like, even if it starts with "--". With no word left, `i` stays put and the caller
  // reports the usage error.
  if (i + 1 >= args.size()) return std::nullopt;
  return std::string(args[++i]);
}

qv::Result<std::string, std::string> read_text_file(const std::string& path) {
  std::stringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return qv::unexpected(fmt::format("cannot read {}", path));
    text << in.rdbuf();
  }
  // An empty file gives an empty string, not an error; callers that need content check for it
  // themselves.
  return text.str();
}

std::string describe(const StatusReport& report) {
  std::string text(qv::netext::status_name(report.status));
  if (report.last_error) text += fmt::format(" (last error: {})", report.last_error->message);
  return text;
}

// Splits the text at its first two colons and lets the configuration reader judge the parts.
// "connect:wifi:Home,Office" becomes action "connect", interface "wifi" and the SSIDs "Home" and
// "Office".
qv::Result<qv::netext::OnDemandRule, std::string> parse_rule(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // At most two splits are made, so further colons stay in the SSID part: "ignore:wifi:a:b" names
  // the one SSID "a:b".
  for (int i = 0; i < 2; ++i) {
    const auto colon = text.find(':', start);
    if (colon == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.emplace_back(text.substr(start));
  json rule = {{"action", parts[0]}};
  // An empty part counts as not given, so "connect::Home" sets an SSID without an interface.
  if (parts.size() > 1 && !parts[1].empty()) rule["interface"] = parts[1];
  if (parts.size() > 2 && !parts[2].empty()) {
    json ssids = json::array();
    std::stringstream list(parts[2]);
    for (std::string ssid; std::getline(list, ssid, ',');) ssids.push_back(ssid);
    rule["ssid_match"] = ssids;
  }
  // Wraps the rule in a small configuration document, so that the reader for whole configurations
  // checks its action and interface and no second set of rules is kept here.
  auto read = qv::netext::configuration_from_json({{"on_demand", {{"rules", {rule}}}}});
  if (!read) return qv::unexpected(fmt::format("bad --on-demand-rule {}: {}", text, read.error()));
  return read->on_demand_rules.at(0);
}

// Builds the configuration from defaults and the options alone. The stored one is not read first,
// so an option left out goes back to its default and does not keep its stored value.
std::optional<Failure> save(VpnServiceClient& client, Args args) {
  TunnelConfiguration configuration;
  configuration.description = "Quorvel VPN";
  configuration.enabled = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--settings-file" || option == "--split-file") {
      auto path = value_of(args, i);
      if (!path) return Failure{kUsage, fmt::format("{} needs a file", option)};
      auto text = read_text_file(*path);
      if (!text) return Failure{kFailed, text.error()};
      // The file's text is stored unparsed under a key chosen by the option. Both options may be
      // given together, and repeating one replaces its earlier text.
      configuration.provider_configuration[option == "--settings-file" ? "settings" : "split"] =
          *text;
    } else if (option == "--description") {
      auto description = value_of(args, i);
      if (!description) return Failure{kUsage, "--description needs a text"};
      configuration.description = *description;
    } else if (option == "--disabled") {
      configuration.enabled = false;
    } else if (option == "--include-all-networks") {
      configuration.include_all_networks = true;
    } else if (option == "--exclude-local-networks") {
      configuration.exclude_local_networks = true;
    } else if (option == "--enforce-routes") {
      configuration.enforce_routes = true;
    } else if (option == "--on-demand") {
      configuration.on_demand_enabled = true;
    } else if (option == "--on-demand-rule") {
      auto text = value_of(args, i);
      if (!text) return Failure{kUsage, "--on-demand-rule needs a rule"};
      auto rule = parse_rule(*text);
      if (!rule) return Failure{kUsage, rule.error()};
      configuration.on_demand_rules.push_back(std::move(*rule));
    } else {
      return Failure{kUsage, fmt::format("unknown option {}", option)};
    }
  }
  // Tests whether a file option was given, not whether the file had content: an empty file still
  // adds its key.
  if (configuration.provider_configuration.empty()) {
    return Failure{kUsage, "save needs --settings-file or --split-file"};
  }
  auto saved = client.save_configuration(configuration);
  if (!saved) return Failure{kFailed, saved.error()};
  return std::nullopt;
}

std::optional<Failure> load(VpnServiceClient& client) {
  auto loaded = client.load_configuration();
  if (!loaded) return Failure{kFailed, loaded.error()};
  // The outer result tells whether the request worked and the inner one whether anything is
  // stored. Having no configuration is a normal answer and exits with 0.
  if (!*loaded) {
    fmt::print("no VPN configuration\n");
    return std::nullopt;
  }
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw on
  // them.
  fmt::print("{}\n", qv::netext::configuration_to_json(**loaded).dump(
                         2, ' ', false, json::error_handler_t::replace));
  return std::nullopt;
}

// Collects the start options from left to right into one JSON object. With no options the result
// is nullopt and not an empty object, so the provider can tell that none were given.
qv::Result<std::optional<json>, Failure> start_options(Args args) {
  std::optional<json> options;
  auto object = [&]() -> json& {
    if (!options) options = json::object();
    return *options;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--options-json") {
      auto text = value_of(args, i);
      if (!text) return qv::unexpected(Failure{kUsage, "--options-json needs a JSON object"});
      // With exceptions off, malformed text gives a discarded value, which is not an object, so
      // the next check catches bad syntax and wrong types alike.
      json given = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (!given.is_object()) {
        return qv::unexpected(Failure{kUsage, "the start options are not a JSON object"});
      }
      const auto connect = given.find("connect");
      if (connect != given.end() && connect->is_object() && connect->contains("token")) {
        return qv::unexpected(
            Failure{kUsage, "pass the token with --connect-token-file, not on the command line"});
      }
      // Merges top-level keys only, so order matters. A "connect" object given here replaces one
      // built by earlier options, while a later --connect-location is added into it.
      object().update(given);
    } else if (option == "--connect-location") {
      auto location = value_of(args, i);
      if (!location) return qv::unexpected(Failure{kUsage, "--connect-location needs a location"});
      object()["connect"]["location"] = *location;
    } else if (option == "--connect-token-file") {
      auto path = value_of(args, i);
      if (!path) return qv::unexpected(Failure{kUsage, "--connect-token-file needs a file"});
      auto token = read_text_file(*path);
      if (!token) return qv::unexpected(Failure{kFailed, token.error()});
      // Strips the line ends that editors and echo leave behind, so "t0k\r\n" gives "t0k". Other
      // whitespace is kept.
      while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) {
        token->pop_back();
      }
      // Checked after the stripping, so a file with nothing but line ends counts as empty too.
      if (token->empty()) return qv::unexpected(Failure{kFailed, "the token file is empty"});
      object()["connect"]["token"] = std::move(*token);
    } else if (option == "--forget-token") {
      object()["forget_token"] = true;
    } else if (option == "--start-id") {
      auto id = value_of(args, i);
      if (!id) return qv::unexpected(Failure{kUsage, "--start-id needs a text"});
      object()["start_id"] = *id;
    } else {
      return qv::unexpected(Failure{kUsage, fmt::format("unknown option {}", option)});
    }
  }
  return options;
}

// Runs `request` with a follower watching, then waits until the status settles: running
// and not connecting, or down.
std::optional<Failure> run_and_settle(VpnServiceClient& client,
                                      const std::function<qv::Result<void, std::string>()>& request,
                                      bool want_running) {
  // The follower is opened before the request is sent. Otherwise a quick change could pass unseen,
  // and the loop below would wait for a report that had already gone by.
  auto follower = client.follow_status();
  if (!follower) return Failure{kFailed, follower.error()};
  // The first report gives the status before the request, which later decides whether there is any
  // change to wait for.
  auto report = (*follower)->next();
  if (!report) return Failure{kFailed, report.error()};
  auto done = request();
  if (!done) return Failure{kFailed, done.error()};
  // A start of a running tunnel, or a stop of a stopped one, changes nothing.
  if (is_running(report->status) == want_running && report->status != VpnStatus::Connecting &&
      report->status != VpnStatus::Disconnecting) {
    // For example, `start` on a Connected tunnel prints that status and returns, as waiting for a
    // change could block for good. If the first report was Connecting or Disconnecting, the
    // outcome is still open and the loop waits for it.
    fmt::print("{}\n", describe(*report));
    return std::nullopt;
  }
  for (;;) {
    report = (*follower)->next();
    if (!report) return Failure{kFailed, report.error()};
    // Passing states are skipped without being printed, so the command prints one line, the
    // settled status.
    if (report->status == VpnStatus::Connecting || report->status == VpnStatus::Disconnecting) {
      continue;
    }
    fmt::print("{}\n", describe(*report));
    // The tunnel settled on the wrong side, as when a start goes from Connecting to Disconnected.
    // The printed line already holds the last error, so the text stays empty and only the exit
    // code reports the failure.
    if (is_running(report->status) != want_running) return Failure{kFailed, ""};
    return std::nullopt;
  }
}

std::optional<Failure> message(VpnServiceClient& client, Args args) {
  if (args.size() != 1) return Failure{kUsage, "message needs one text"};
  const std::string_view text = args[0];
  // Sends the bytes of the argument as they are, without the terminating zero.
  auto reply = client.send_message(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!reply) return Failure{kFailed, reply.error()};
  // No reply is a failure, but an empty reply is a success that prints just a newline.
  if (!*reply) return Failure{kFailed, "no reply"};
  // A reply may hold zero bytes, so it is written by length and not as a C string.
  std::fwrite((*reply)->data(), 1, (*reply)->size(), stdout);
  // Testing for empty first keeps back() from being called on an empty reply.
  if ((*reply)->empty() || (*reply)->back() != '\n') std::fputc('\n', stdout);
  return std::nullopt;
}

std::optional<Failure> follow(VpnServiceClient& client) {
  auto follower = client.follow_status();
  if (!follower) return Failure{kFailed, follower.error()};
  // The loop ends only when next() fails, for instance when the connection is lost, so this
  // command returns nothing but a failure.
  for (;;) {
    auto report = (*follower)->next();
    if (!report) return Failure{kFailed, report.error()};
    fmt::print("{}\n", describe(*report));
    // Output to a pipe or file is buffered in blocks; without the flush a reader would see changes
    // late.
    std::fflush(stdout);
  }
}

// Reads the global options in a fixed order, --socket and then --split-proxy, and takes the next
// word as the command. Given the other way round, --socket would itself be taken for the command.
std::optional<Failure> run(Args args) {
  std::filesystem::path socket_path = qv::netext::ServiceOptions{}.socket_path;
  std::size_t i = 0;
  if (i < args.size() && std::string_view(args[i]) == "--socket") {
    if (i + 1 >= args.size()) return Failure{kUsage, "--socket needs a path"};
    socket_path = args[i + 1];
    i += 2;
  }
  auto kind = qv::netext::ConfigurationKind::PacketTunnel;
  if (i < args.size() && std::string_view(args[i]) == "--split-proxy") {
    kind = qv::netext::ConfigurationKind::SplitProxy;
    ++i;
  }
  // With no command there is nothing particular to complain about, so only the usage text is
  // shown.
  if (i >= args.size()) return Failure{kUsage, ""};
  const std::string_view command = args[i];
  // `i` is below the size here, so the span is valid, and empty when the command is the last word.
  const Args rest = args.subspan(i + 1);
  VpnServiceClient client(socket_path, kind);
  const auto no_arguments = [&]() -> std::optional<Failure> {
    if (!rest.empty()) return Failure{kUsage, fmt::format("{} takes no arguments", command)};
    return std::nullopt;
  };
  if (command == "save") return save(client, rest);
  if (command == "message") return message(client, rest);
  if (command == "start") {
    auto options = start_options(rest);
    if (!options) return options.error();
    return run_and_settle(
        client, [&] { return client.start(*options); }, true);
  }
  // The commands that take arguments have returned by now, so one check covers the rest. It also
  // comes before the unknown-command answer: an unknown word followed by arguments is told that it
  // takes none.
  if (auto failure = no_arguments()) return failure;
  if (command == "load") return load(client);
  if (command == "remove") {
    auto removed = client.remove_configuration();
    if (!removed) return Failure{kFailed, removed.error()};
    return std::nullopt;
  }
  if (command == "stop")
    return run_and_settle(
        client, [&] { return client.stop(); }, false);
  if (command == "status") {
    auto report = client.status();
    if (!report) return Failure{kFailed, report.error()};
    fmt::print("{}\n", describe(*report));
    return std::nullopt;
  }
  if (command == "follow") return follow(client);
  return Failure{kUsage, fmt::format("unknown command {}", command)};
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so the first argument has index 0 in run().
  const auto failure = run(Args(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!failure) return 0;
  // Messages and usage go to stderr, which keeps stdout for the results a script may read.
  if (!failure->text.empty()) fmt::print(stderr, "qv-vpn-ctl: {}\n", failure->text);
  if (failure->code == kUsage) fmt::print(stderr, "{}", kUsageText);
  return failure->code;
}
