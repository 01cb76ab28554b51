/*
 * Drives a browser through a node process that takes commands and gives answers as lines of JSON.
 * Starting prepares the certificate database and any extension, launches the driver as the user
 * inside the network namespace, and waits for its ready line. After that each public operation
 * builds one command, and answer_to sends it and takes the next JSON line as its answer. The
 * position in next_line_ ties the two together: it moves past each line used, so an earlier answer
 * is not read again.
 */
#include "qv/browser/test_browser.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace qv::browser {
namespace {

using Json = nlohmann::json;

constexpr auto kLaunchTimeout = std::chrono::seconds(90);
// Beyond the driver's own step timeout: its answer on a failed step still arrives.
constexpr auto kAnswerMargin = std::chrono::seconds(30);

// Looks at the first character alone, which passes over other output of the driver; whether the
// line is valid JSON is found out by the code that parses it.
bool is_json_object_line(std::string_view line) {
  return line.starts_with("{");
}

}  // namespace

Result<std::unique_ptr<TestBrowser>> TestBrowser::start(Options options) {
  if (options.place == nullptr) return qv::unexpected(std::string("no namespace for the browser"));
  const auto& user = options.user;
  if (auto made = make_nss_database(user.home, options.trusted_cas, user.uid, user.gid); !made) {
    return qv::unexpected(std::move(made.error()));
  }
  // Native hosts are installed into the profile for the extension's id, so an extension without a
  // profile is refused. Hosts given without an extension are not installed.
  if (!options.extension.empty()) {
    if (options.profile.empty()) return qv::unexpected(std::string("an extension needs a profile"));
    const auto id = extension_id(options.extension);
    if (!id) return qv::unexpected(id.error());
    for (const auto& host : options.native_hosts) {
      auto installed = install_native_host(options.profile, host, *id, user.uid, user.gid);
      if (!installed) return qv::unexpected(std::move(installed.error()));
    }
  }
  // "ip netns exec" stays outside the user's command: entering the namespace needs privileges,
  // which are given up only inside it.
  std::vector<std::string> argv = {"ip", "netns", "exec", options.place->name()};
  std::vector<std::string> command = {"node",         QV_BROWSER_DRIVER,
                                      "--modules",    QV_PLAYWRIGHT_CORE,
                                      "--timeout-ms", std::to_string(options.step_timeout.count())};
  if (!options.profile.empty()) command.insert(command.end(), {"--profile", options.profile});
  if (!options.follow.empty()) command.insert(command.end(), {"--follow", options.follow});
  if (!options.launcher.empty()) command.insert(command.end(), {"--chromium", options.launcher});
  if (!options.extension.empty()) {
    command.insert(command.end(), {"--extension", options.extension});
  }
  for (const auto& chromium_switch : options.chromium_switches) {
    command.insert(command.end(), {"--switch", chromium_switch});
  }
  const auto as_user = user.command(command);
  argv.insert(argv.end(), as_user.begin(), as_user.end());
  const auto log = options.place->world().directory() /
                   fmt::format("browser-{}-{}.log", options.place->role(), user.uid);
  auto driver = world::Conversation::start(argv, log);
  if (!driver) return qv::unexpected(std::move(driver.error()));
  const auto ready = (*driver)->wait_for(is_json_object_line, kLaunchTimeout);
  // The first JSON line must be the ready line. A different one fails the start, and its text goes
  // into the message before the driver's error log.
  if (!ready || ready->second.find("\"ready\"") == std::string::npos) {
    return qv::unexpected(fmt::format("the browser did not start: {}{}",
                                      ready ? ready->second + "\n" : "", (*driver)->error_log()));
  }
  std::unique_ptr<TestBrowser> browser(new TestBrowser(std::move(*driver), options.step_timeout));
  // If the ready line had index 3, the search for the first answer begins at 4.
  browser->next_line_ = ready->first + 1;
  return browser;
}

TestBrowser::~TestBrowser() {
  // The driver closes the browser when its input ends.
  driver_->close_input();
  driver_->wait_for_exit(std::chrono::seconds(10));
}

Result<PageState> TestBrowser::open(std::string_view url) {
  return ask(Json{{"op", "open"}, {"url", url}}.dump());
}

Result<PageState> TestBrowser::click(std::string_view target) {
  return ask(Json{{"op", "click"}, {"target", target}}.dump());
}

Result<PageState> TestBrowser::fill(std::string_view selector, std::string_view value) {
  return ask(Json{{"op", "fill"}, {"selector", selector}, {"value", value}}.dump());
}

Result<PageState> TestBrowser::wait_for_text(std::string_view text) {
  return ask(Json{{"op", "wait"}, {"text", text}}.dump());
}

Result<PageState> TestBrowser::state() {
  return ask(Json{{"op", "state"}}.dump());
}

// The message is embedded as JSON, not as a quoted string, so text that does not parse is refused
// before anything is sent. The answer is serialised anew, so its spacing and key order can differ
// from what the native host wrote.
Result<std::string> TestBrowser::native_message(std::string_view message) {
  const Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded()) return qv::unexpected(fmt::format("not JSON: {}", message));
  const auto command = Json{{"op", "native"}, {"message", parsed}}.dump();
  const auto line = answer_to(command);
  if (!line) return qv::unexpected(line.error());
  const Json answer = Json::parse(*line, nullptr, false);
  // The object test comes first because value() throws on any other kind of JSON.
  if (!answer.is_object() || !answer.value("ok", false) || !answer.contains("answer")) {
    return qv::unexpected(fmt::format("{}: {}", command, *line));
  }
  return answer["answer"].dump();
}

// Answers are matched to commands by order alone, so one command must be finished before the next
// is sent. With a step timeout of 20 seconds the wait lasts up to 50.
Result<std::string> TestBrowser::answer_to(const std::string& command) {
  if (!driver_->send(command)) {
    return qv::unexpected(fmt::format("the browser has ended: {}", driver_->error_log()));
  }
  const auto line =
      driver_->wait_for(is_json_object_line, step_timeout_ + kAnswerMargin, next_line_);
  if (!line) {
    return qv::unexpected(fmt::format("no answer to {}: {}", command, driver_->error_log()));
  }
  next_line_ = line->first + 1;
  return line->second;
}

Result<PageState> TestBrowser::ask(const std::string& command) {
  const auto line = answer_to(command);
  if (!line) return qv::unexpected(line.error());
  const Json answer = Json::parse(*line, nullptr, false);
  if (!answer.is_object()) return qv::unexpected("not an answer: " + *line);
  // Read before "ok" is checked, so that the message of a failed step can quote the page's address
  // and text. Absent fields become empty.
  PageState page{answer.value("url", ""), answer.value("title", ""), answer.value("text", ""),
                 answer.value("external", std::vector<std::string>{})};
  if (!answer.value("ok", false)) {
    return qv::unexpected(
        fmt::format("{}: {} (at {}: {})", command, answer.value("error", ""), page.url, page.text));
  }
  return page;
}

}  // namespace qv::browser
