#include "open_app.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace qv::browser_extension_host {

std::vector<std::string> split_words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string split_and_start(const std::string& command) {
  const auto words = split_words(command);
  if (words.empty()) return {};
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // Twice forked, so the app is nobody's child here and the host never waits for it; its
  // standard streams are not the browser's message pipe.
  const pid_t child = ::fork();
  if (child < 0) return fmt::format("starting the app: {}", ::strerror(errno));
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {};
}

}  // namespace qv::browser_extension_host
