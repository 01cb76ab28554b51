// A stand-in for the browser proxy in the extension host's tests. It observes the settings
// notification and answers each by writing "runtime.json": the revision it applied, connected
// while protection is wanted, and a pairing code once a sign-in was asked for. It prints
// "ready" once it observes, and runs until its standard input closes.
//
// Arguments: the group folder.

#include <fmt/core.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "qv/browser_core/group_folder.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_core/signal.hpp"

namespace {

using namespace qv::browser_core;

void apply(const SharedStore& store, const std::filesystem::path& notify) {
  const auto settings = store.settings();
  RuntimeState runtime;
  runtime.appliedRev = settings.rev;
  runtime.status = settings.desired ? ConnectionStatus::connected : ConnectionStatus::disconnected;
  if (settings.desired) runtime.ip = "198.51.100.7";
  if (settings.pairSeq > 0) {
    runtime.pairing = PairingCode{.userCode = "WXYZ-2345",
                                  .verificationURL = "https://www.quorvel.com/pair?code=WXYZ-2345",
                                  .expiresAt = SharedStore::system_clock().unix_millis() + 600'000};
  }
  if (store.writeRuntime(runtime)) post(Signal::runtime, notify);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const GroupFolder folder{.root = argv[1]};
  const SharedStore store(folder.state());
  asio::io_context io;
  SignalObserver observer(Signal::settings, folder.notify(), io.get_executor(),
                          [&] { apply(store, folder.notify()); });
  if (!observer.registered()) return 1;
  apply(store, folder.notify());
  fmt::print("ready\n");
  std::fflush(stdout);
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  char byte;
  input.async_read_some(asio::buffer(&byte, 1), [&](asio::error_code, std::size_t) { io.stop(); });
  io.run();
  return 0;
}
