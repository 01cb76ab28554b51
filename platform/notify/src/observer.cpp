/*
 * Turns inotify events into handler calls on an asio executor. Once the name is checked and the
 * folder made, a nonblocking descriptor is wrapped in a stream and a chain of reads begins: a
 * completed read scans its batch of events, runs the handler at most once and starts the next
 * read. The observer and the pending read share one Watch, and the read holds its own reference to
 * it. Cancelling sets a flag that the chain checks and leaves the close to the executor.
 */
#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/inotify.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>

#include "qv/notify/notify.hpp"

namespace qv::notify {
namespace {

// Shared by the observer and its pending read, which may outlive it on the executor.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor executor, std::string name, Observer::Handler handler)
      : stream(std::move(executor)), name(std::move(name)), handler(std::move(handler)) {}

  void read_next() {
    stream.async_read_some(asio::buffer(buffer),
                           [self = shared_from_this()](asio::error_code error, std::size_t got) {
                             if (error || self->cancelled) return;
                             if (self->posted(got)) self->handler();
                             // The handler may itself have cancelled the observer, so the flag is
                             // read again before another read starts.
                             if (!self->cancelled) self->read_next();
                           });
  }

  // Whether the events read name this watch's file, or overflowed.
  bool posted(std::size_t got) const {
    bool matched = false;
    // Events vary in length: a posted "a" arrives as a 16-byte header and 16 bytes of zero-padded
    // name, so the next header is 32 bytes on. strnlen drops the padding before the comparison.
    for (std::size_t at = 0; at + sizeof(inotify_event) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof(event));
      const char* text = reinterpret_cast<const char*>(buffer.data() + at + sizeof(event));
      if (event.mask & IN_Q_OVERFLOW) matched = true;
      if (event.len > 0 && std::string_view(text, ::strnlen(text, event.len)) == name) {
        matched = true;
      }
      at += sizeof(event) + event.len;
    }
    return matched;
  }

  asio::posix::stream_descriptor stream;
  std::string name;
  Observer::Handler handler;
  std::atomic<bool> cancelled = false;
  alignas(inotify_event) std::array<unsigned char, 4096> buffer{};
};

class InotifyObserver final : public Observer {
 public:
  explicit InotifyObserver(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
  ~InotifyObserver() override { cancel(); }

  void cancel() override {
    if (!watch_) return;
    watch_->cancelled = true;
    // The descriptor belongs to the executor's thread; it is closed there.
    const auto executor = watch_->stream.get_executor();
    // The executor is copied beforehand because this move empties watch_, which is also what makes
    // a later cancel return early.
    asio::post(executor, [watch = std::move(watch_)] {
      asio::error_code ignored;
      watch->stream.close(ignored);
    });
  }

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace

Result<std::unique_ptr<Observer>, std::string> Observer::watch(const std::filesystem::path& folder,
                                                               std::string name,
                                                               asio::any_io_executor executor,
                                                               Handler handler) {
  if (!valid_name(name)) return unexpected(fmt::format("not a notification name: {}", name));
  if (auto prepared = prepare_folder(folder); !prepared) return unexpected(prepared.error());
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return unexpected(fmt::format("watching {}: {}", folder.string(), ::strerror(errno)));
  auto watch = std::make_shared<Watch>(std::move(executor), std::move(name), std::move(handler));
  // The stream owns the descriptor from here on, so the error return below closes it along with
  // the Watch.
  watch->stream.assign(fd);
  // A post renames a finished file into place: that is the one event that counts.
  if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    return unexpected(fmt::format("watching {}: {}", folder.string(), ::strerror(errno)));
  }
  watch->read_next();
  return std::make_unique<InotifyObserver>(std::move(watch));
}

}  // namespace qv::notify
