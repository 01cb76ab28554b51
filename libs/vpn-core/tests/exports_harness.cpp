// Drives the core's seven exported functions through the C interface alone, one scenario per
// process: the core's slot lives as long as the process, so every scenario starts from an
// empty slot. Usage: qv_vpn_core_exports_harness <scenario>. Exit status 0 when it passes.
//
// The core's own log lines go to stderr while no log callback is installed; the harness
// captures stderr into a file to check them.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/vpn_core/qv_core.h"

namespace {

// ---- Recording callbacks ----

struct Recorder {
  // Guards the fields below, which the callbacks change while the scenario's thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  int read_token_calls = 0;
  std::string token;  // what read_token hands out; empty: none
  std::vector<std::string> logs;
  std::vector<std::string> replies;

  // The check runs with the mutex held, so it reads the fields directly and must not lock again.
  // The result is false when the limit passes with the check still failing.
  template <class Check>
  bool wait_until(Check check, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return check(); });
  }
};

// Global because the callbacks ignore their context pointer; the scenarios pass null for it.
Recorder recorder;

int32_t apply_settings(void*, const char*) {
  return -1;
}
void stopped(void*, const char*) {}
// Returns the full length even when the buffer is missing or too small, and copies nothing then,
// so a caller can come back with a larger one. Such a second call raises the counter again, so the
// counter is not the number of tokens read.
intptr_t read_token(void*, uint8_t* buffer, intptr_t capacity) {
  std::lock_guard lock(recorder.mutex);
  ++recorder.read_token_calls;
  recorder.changed.notify_all();
  const auto length = static_cast<intptr_t>(recorder.token.size());
  if (buffer && capacity >= length)
    std::memcpy(buffer, recorder.token.data(), recorder.token.size());
  return length;
}
void event(void*, const char*, const char*) {}
void log_line(void*, int32_t level, const char* line) {
  std::lock_guard lock(recorder.mutex);
  // The level goes in front of the unchanged line. user_connect looks for "2: WARN ...", so the
  // line itself starts with a space, and it ends with its line break.
  recorder.logs.push_back(std::to_string(level) + ":" + line);
  recorder.changed.notify_all();
}
void record_reply(void*, const char* answer) {
  std::lock_guard lock(recorder.mutex);
  // A string cannot be built from a null pointer, so a null answer is kept as a visible marker.
  recorder.replies.push_back(answer ? answer : "<null>");
  recorder.changed.notify_all();
}

// The first four callbacks are the ones a start requires. Without log_line the log goes to stderr,
// where captured() finds it; with it, the lines land in recorder.logs.
qv_callbacks callbacks(bool with_log) {
  return qv_callbacks{apply_settings, stopped, read_token, event, with_log ? log_line : nullptr,
                      nullptr, nullptr};
}

// ---- Helpers ----

int failures = 0;

// Only counts the failure and goes on, so one run can report several; main turns the count into
// the exit status. It prints to stdout because stderr is being captured.
void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  fprintf(stdout, "FAILED: %s\n", what.c_str());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string stderr_file;

// Moves stderr into a file, so the core's log lines can be read back.
void capture_stderr() {
  // mkstemp writes the final name over the X's, so this has to be a writable array.
  char name[] = "/tmp/qv-exports-stderr-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) abort();
  stderr_file = name;
  fflush(stderr);
  // Replacing the descriptor itself also catches output that does not go through stdio. The first
  // descriptor can then be closed, as the duplicate keeps the file open.
  dup2(fd, STDERR_FILENO);
  close(fd);
}

// Reads from the beginning each time and consumes nothing, so a line from an earlier step still
// matches later. Checks for a missing or single line therefore cover the whole scenario so far.
std::string captured() {
  fflush(stderr);
  std::ifstream in(stderr_file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for a line of the core's stderr log (bounded generously: a loaded machine is slow).
bool wait_for_log(const std::string& part) {
  // 3000 tries with 10 ms between them wait at least 30 seconds before giving up.
  for (int i = 0; i < 3000; ++i) {
    if (contains(captured(), part)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Folders handed out so far, which main deletes at the end.
std::vector<std::string> containers;

std::string container() {
  char name[] = "/tmp/qv-exports-XXXXXX";
  if (!mkdtemp(name)) abort();
  containers.push_back(name);
  return name;
}

// Sends one app message and waits for its answer.
std::string ask(const std::string& message) {
  size_t before;
  {
    std::lock_guard lock(recorder.mutex);
    // The count before sending is also the index of the answer: with two replies recorded, the new
    // one is replies[2]. It has to be read before the call, since the answer may arrive before the
    // call returns. This works only while messages are sent one at a time.
    before = recorder.replies.size();
  }
  qv_core_app_message(reinterpret_cast<const uint8_t*>(message.data()), message.size(), nullptr,
                      record_reply);
  if (!recorder.wait_until([&] { return recorder.replies.size() > before; })) return "<none>";
  std::lock_guard lock(recorder.mutex);
  return recorder.replies[before];
}

bool start(bool with_log) {
  const auto table = callbacks(with_log);
  // The folder text and the callback table live only until this function returns.
  return qv_core_start(container().c_str(), &table, nullptr);
}

// ---- Scenarios ----

void start_once() {
  expect(start(false), "the first start succeeds");
  // These null arguments would fail on an empty slot, as missing_callbacks shows; true means the
  // running core was found first.
  expect(qv_core_start(nullptr, nullptr, nullptr), "a second start returns true");
  const std::string log = captured();
  expect(count(log, "the VPN core started") == 1, "one start is logged: " + log);
}

void missing_callbacks() {
  const std::string folder = container();
  expect(!qv_core_start(folder.c_str(), nullptr, nullptr), "no callbacks fail");
  // Has to come before the other failing starts, because captured() would still return their
  // lines.
  expect(captured().empty(), "no callbacks fail without a log line");

  auto table = callbacks(false);
  expect(!qv_core_start(nullptr, &table, nullptr), "no folder fails");
  expect(contains(captured(), "the VPN core could not start: no App Group folder"),
         "no folder is logged");
  // The byte 0xff never occurs in UTF-8.
  const char invalid[] = {'/', 't', 'm', 'p', '/', '\xff', 0};
  expect(!qv_core_start(invalid, &table, nullptr), "a folder that is not UTF-8 fails");

  // Each pass takes away one required callback from an otherwise complete table, and the count of
  // four afterwards expects one log line per pass.
  for (int missing = 0; missing < 4; ++missing) {
    auto partial = callbacks(false);
    if (missing == 0) partial.apply_settings = nullptr;
    if (missing == 1) partial.stopped = nullptr;
    if (missing == 2) partial.read_token = nullptr;
    if (missing == 3) partial.event = nullptr;
    expect(!qv_core_start(folder.c_str(), &partial, nullptr),
           "a missing callback fails: " + std::to_string(missing));
  }
  expect(count(captured(), "the VPN core could not start: a required callback is missing") == 4,
         "each missing callback is logged");
  // The refused starts must not stand in the way of a complete one.
  expect(qv_core_start(folder.c_str(), &table, nullptr), "a later complete start succeeds");
}

void messages() {
  // A message sent before the start is still answered, under its own id.
  const std::string early = ask(R"({"id":3,"request":{"type":"get_state"}})");
  expect(early == R"({"type":"response","id":3,"response":{"type":"error",)"
                  R"("message":"the VPN core is not running","problem":null}})",
         "no core: " + early);
  expect(start(false), "start");

  const std::string bad = ask("  \n ");
  // With no readable id in the message, the answer carries 0. Searching backwards from position 0
  // can match only at the start, so this tests for a prefix.
  expect(
      bad.rfind(R"({"type":"response","id":0,"response":{"type":"error","message":"bad message: )",
                0) == 0,
      "bad message under id 0: " + bad);
  // Events follow the answer on lines of their own, so a line break would give one away.
  expect(!contains(bad, "\n"), "a bad message drains no events: " + bad);

  const std::string changed =
      ask(R"({"id":4,"request":{"type":"set_auto_connect","enabled":true}})");
  expect(changed.rfind(R"({"type":"response","id":4,)", 0) == 0, "settings answer: " + changed);

  // The settings event reaches the buffer on a task of its own: it rides on this answer or a
  // later one, exactly once.
  std::string all = changed;
  // Gathers up to 200 further answers until the event shows up, so that the count below covers
  // each answer received.
  for (int i = 0; i < 200 && !contains(all, "settings_changed"); ++i) {
    all += "\n" + ask(R"({"id":5,"request":{"type":"hello","protocol":16}})");
  }
  expect(count(all, R"("type":"settings_changed")") == 1, "the event arrives once: " + all);
  const std::string hello = ask(R"({"id":6,"request":{"type":"hello","protocol":16}})");
  expect(hello.rfind(R"({"type":"response","id":6,"response":{"type":"hello",)", 0) == 0,
         "hello answer: " + hello);
  expect(!contains(hello, "\n"), "an event is never repeated: " + hello);
  const std::string state = ask(R"({"id":7,"request":{"type":"get_state"}})");
  expect(state.rfind(R"({"type":"response","id":7,"response":{"type":"state",)", 0) == 0,
         "state answer: " + state);
}

void stop() {
  auto before = std::chrono::steady_clock::now();
  qv_core_stop_tunnel(0);
  expect(std::chrono::steady_clock::now() - before < std::chrono::seconds(1),
         "no core: the stop returns at once");
  expect(start(false), "start");
  // The core is never asked to start a tunnel here, so a stop with nothing to end has to return in
  // time too, and repeatedly.
  for (int reason : {0, 1, 2}) {
    before = std::chrono::steady_clock::now();
    qv_core_stop_tunnel(reason);
    expect(std::chrono::steady_clock::now() - before < std::chrono::seconds(5),
           "the stop returns within 5 seconds");
  }
  qv_core_sleep();
  qv_core_wake();
  expect(wait_for_log("the device woke up"), "sleep and wake reach the owner");
  // Stopping the tunnel leaves the core itself running.
  const std::string state = ask(R"({"id":1,"request":{"type":"get_state"}})");
  expect(contains(state, R"("type":"disconnected")"), "the core still answers: " + state);
}

void bad_options() {
  qv_core_start_tunnel(R"({"connect":{"location":"de"}})");
  // Read once without waiting: the line has to be written before the call returns.
  expect(contains(captured(), "the VPN core is not running"), "no core: logged");
  expect(start(false), "start");
  // The settings text is valid, but the connect lacks its location, which fails the options as a
  // whole: the kill switch must stay on.
  qv_core_start_tunnel(R"({"settings":"{\"kill_switch\":false}","connect":{"token":"secret"}})");
  expect(wait_for_log("the tunnel's options: missing field `location`"), "the options fail");
  const std::string settings = ask(R"({"id":1,"request":{"type":"get_settings"}})");
  expect(contains(settings, R"("kill_switch":true)"), "nothing adopted: " + settings);
  expect(!contains(captured(), "the user's connect"), "no connect ran");

  qv_core_start_tunnel(R"({"settings":"{bad"})");
  expect(wait_for_log("the app's settings: "), "a bad settings text is logged");
  // Neither null nor unreadable options may keep the good ones after them from being adopted.
  qv_core_start_tunnel(nullptr);
  qv_core_start_tunnel("not json");
  qv_core_start_tunnel(R"({"settings":"{\"kill_switch\":false}"})");
  const std::string adopted = ask(R"({"id":2,"request":{"type":"get_settings"}})");
  expect(contains(adopted, R"("kill_switch":false)"),
         "a good settings text is adopted: " + adopted);
  expect(!contains(captured(), "secret"), "the token is never logged");
}

void user_connect() {
  // This scenario reads the log from the recorder, so it needs the log callback.
  expect(start(true), "start");
  // An empty token counts as none given, so the keychain is asked, and recorder.token is still
  // empty as well.
  qv_core_start_tunnel(R"({"connect":{"token":"","location":"de"}})");
  expect(recorder.wait_until([] {
    for (const auto& line : recorder.logs) {
      if (line ==
          "2: WARN the user's connect: no sign-in token (none given, none in the "
          "Keychain)\n") {
        return true;
      }
    }
    return false;
  }),
         "an empty token and none in the keychain");
  int reads = 0;
  {
    std::lock_guard lock(recorder.mutex);
    reads = recorder.read_token_calls;
  }
  // At least once: what runs after the failed connect may read it again before this check.
  expect(reads >= 1, "the keychain was read");

  // A settings text that does not read still lets the connect run.
  {
    // The core may be reading the token on another thread at this moment.
    std::lock_guard lock(recorder.mutex);
    recorder.token = "tok-keychain-456";
  }
  qv_core_start_tunnel(R"({"settings":"{bad","connect":{"location":"fr"}})");
  expect(recorder.wait_until([] {
    for (const auto& line : recorder.logs) {
      // The line has to name both the location and the token's source; the source tells a keychain
      // connect from one with the app's token.
      if (contains(line, "the user's connect to fr") && contains(line, "the Keychain")) return true;
    }
    return false;
  }),
         "the connect runs with the keychain's token");
  qv_core_start_tunnel(R"({"connect":{"token":"tok-app-123","location":"nl"}})");
  expect(recorder.wait_until([] {
    for (const auto& line : recorder.logs) {
      if (contains(line, "the user's connect to nl") && contains(line, "the app")) return true;
    }
    return false;
  }),
         "the connect runs with the app's token");
  // The log line above names the app as the token's source: that connect read no keychain
  // (the life cycle may read it for its own reasons meanwhile).
  std::lock_guard lock(recorder.mutex);
  for (const auto& line : recorder.logs) {
    expect(!contains(line, "tok-keychain-456") && !contains(line, "tok-app-123"),
           "no token logged");
  }
}

void network() {
  qv_core_network_changed(R"({"satisfied":true,"interface":"wifi","secure":false})");
  expect(contains(captured(), "the VPN core is not running"), "no core: logged");
  expect(start(false), "start");
  qv_core_network_changed(R"({"interface":"wifi"})");
  // Waits here, since with a core running the report may be handled after the call has returned.
  expect(wait_for_log("the network path: missing field `satisfied`"), "a bad path is logged");
  qv_core_network_changed(nullptr);
  qv_core_network_changed(R"({"satisfied":true,"interface":"wifi","secure":false})");
  expect(wait_for_log("network: OpenWifi"), "the kind reaches the owner");
  // An unsatisfied path gives None although the interface is wired.
  qv_core_network_changed(R"({"satisfied":false,"interface":"wired","secure":null})");
  expect(wait_for_log("network: None"), "an unsatisfied path");
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<void()>> scenarios = {
      {"start_once", start_once},   {"missing_callbacks", missing_callbacks},
      {"messages", messages},       {"stop", stop},
      {"bad_options", bad_options}, {"user_connect", user_connect},
      {"network", network},
  };
  // A wrong call exits with 2, which keeps it apart from a failed scenario's 1.
  if (argc != 2 || !scenarios.count(argv[1])) {
    fprintf(stdout, "usage: %s <scenario>\n", argv[0]);
    return 2;
  }
  // Has to run before the scenario, so that the core's first lines reach the file and captured()
  // has a name to open.
  capture_stderr();
  scenarios.at(argv[1])();
  // Printed before the captured file is removed below.
  if (failures) fprintf(stdout, "core log:\n%s\n", captured().c_str());
  // Takes up removal errors, so that leftover files neither throw nor change the exit status.
  std::error_code ignored;
  for (const auto& folder : containers) std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove(stderr_file, ignored);
  // The core never stops: its threads may still be working (a connect in flight), so the
  // process ends without running exit handlers that would pull libraries out from under them.
  std::fflush(nullptr);
  _exit(failures == 0 ? 0 : 1);
}
