#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "qv/ipc/socket_fd.hpp"
#include "qv/ipc/socket_lines.hpp"

namespace qv::ipc::transport_test {

// A fresh directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "qv-transport-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A client connection to the socket at `path`, or an empty descriptor.
inline SocketFd connect_to(const std::filesystem::path& path) {
  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return SocketFd();
  }
  return fd;
}

// The reader's next result as text: the line, "<end>" or "error: " and the failure's text.
inline std::string next_text(LineReader& reader) {
  auto line = reader.read_line();
  if (!line) return "error: " + line.error().text();
  return *line ? **line : "<end>";
}

}  // namespace qv::ipc::transport_test
