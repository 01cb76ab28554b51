// The user's "browser" in a test session: appends every address it is handed to a record file,
// one a line, and ends. An address with a line break is recorded with it escaped ("\n"), so one
// handing stays one line.
//
// Usage: qv-recording-browser <record file> [address...]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: qv-recording-browser <record file> [address...]\n", stderr);
    return 64;
  }
  std::string lines;
  for (int i = 2; i < argc; ++i) {
    for (const char c : std::string_view(argv[i])) {
      if (c == '\n') {
        lines += "\\n";
      } else if (c == '\r') {
        lines += "\\r";
      } else {
        lines += c;
      }
    }
    lines += '\n';
  }
  const int record = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (record < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // One write: handings from several processes never interleave within a line.
  const bool written =
      ::write(record, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(record);
  return written ? 0 : 1;
}
