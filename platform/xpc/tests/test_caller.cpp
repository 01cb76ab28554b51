// Makes one call and prints the reply, for tests that call from another user or another copy of
// a program. Arguments: socket path, trusted service program, kind, body, time-out in ms.
// Exit status: 0 with the body printed, 3 for a null reply, 1 when the call failed (the reason
// on stderr), 2 for bad arguments.

#include <fmt/core.h>
#include <unistd.h>

#include <string>

#include "qv/xpc/call.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    fmt::print(stderr, "usage: {} socket program kind body timeout-ms\n", argv[0]);
    return 2;
  }
  qv::xpc::CallOptions options{
      .socket_path = argv[1],
      .service = {.allow_root = true,
                  .programs = {argv[2]},
                  // Only root may see which program another user's process runs.
                  .root_runs_anything = ::geteuid() != 0},
      .timeout = std::chrono::milliseconds(std::stol(argv[5])),
  };
  const auto reply = qv::xpc::call(options, static_cast<std::uint8_t>(std::stoi(argv[3])), argv[4]);
  if (!reply) {
    fmt::print(stderr, "{}\n", reply.error());
    return 1;
  }
  if (!*reply) return 3;
  fmt::print("{}", **reply);
  return 0;
}
