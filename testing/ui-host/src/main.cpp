// qv-ui-host: the real shell and configuration context, driven over stdin and stdout with one
// JSON object a line, for tests and for looking at the window. The product has no such entry.
// README.md describes the modes and every line.

#include "qv/ui_host/host.hpp"

int main(int argc, char** argv) {
  return qv::ui_host::run_host({argv + 1, argv + argc});
}
