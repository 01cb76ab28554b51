/*
 * Connects the speed test to the shell, which supplies its thread pool, clock and executor and
 * passes its events on to the app.
 */
#include "speed_test_bodies.hpp"

#include "qv/desktop_shell/shell_host.hpp"
#include "qv/speed_test/state.hpp"

namespace qv::desktop_shell::bodies {

webview::Outcome speed_test_start(Call& call) {
  Shell* shell = call.shell;
  speed_test::RunContext context;
  context.blocking = &shell->runtime().blocking();
  context.clock = &shell->clock();
  // Captures the shell pointer and not call, because the run goes on after this body has returned;
  // the shell must outlive the run.
  context.emit = [shell](std::string payload) {
    ShellHost(*shell).emit(speed_test::SPEED_TEST_EVENT, std::move(payload));
  };
  speed_test::start_speed_test(*call.speed_test, shell->runtime().executor(), std::move(context));
  return json::Json();
}

webview::Outcome speed_test_stop(Call& call) {
  speed_test::stop_speed_test(*call.speed_test);
  return json::Json();
}

}  // namespace qv::desktop_shell::bodies
