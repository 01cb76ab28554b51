// What a caller sends on the daemon's socket, as hostile as it comes: read as it arrives in
// pieces of the size the first input byte picks, and a complete sync call's body served as the
// daemon serves it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "qv/browser_core/provider_sync.hpp"
#include "qv/xpc/call.hpp"
#include "qv/xpc/call_reader.hpp"

using qv::xpc::CallReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::span<const std::uint8_t> sent(data + 1, size - 1);

  CallReader reader;
  std::size_t taken = 0;
  while (taken < sent.size()) {
    const auto state = reader.state();
    const auto wanted = reader.wanted();
    const auto used = reader.take(sent.subspan(taken, std::min(piece, sent.size() - taken)));
    // Never more than asked; nothing once the call is complete or refused.
    if (used > wanted || used > piece) std::abort();
    if ((state == CallReader::State::complete || state == CallReader::State::refused) && used) {
      std::abort();
    }
    if (used == 0) break;
    taken += used;
  }

  constexpr auto kHeader = CallReader::kHeaderSize;
  if (sent.size() < kHeader) {
    if (reader.state() != CallReader::State::header) std::abort();
    return 0;
  }
  const std::size_t length = qv::xpc::read_length(sent.data() + 1);
  switch (reader.state()) {
    case CallReader::State::refused:
      if (length <= qv::xpc::kMaxBody || taken != kHeader) std::abort();
      return 0;
    case CallReader::State::body:
      if (length <= sent.size() - kHeader) std::abort();
      return 0;
    case CallReader::State::header:
      std::abort();
    case CallReader::State::complete:
      break;
  }
  // The body is exactly the bytes after the header, as many as it said.
  if (taken != kHeader + length || reader.kind() != sent[0] ||
      reader.body() != std::string(reinterpret_cast<const char*>(sent.data()) + kHeader, length)) {
    std::abort();
  }
  if (reader.kind() != qv::browser_core::kSyncCall) return 0;
  bool replied = false;
  qv::browser_core::ProviderListener::serve(
      std::move(reader.body()), [&replied](std::optional<std::string>) { replied = true; },
      [](qv::browser_core::ProviderSyncRequest request,
         std::function<void(qv::browser_core::ProviderSnapshot)> done) {
        qv::browser_core::ProviderSnapshot snapshot;
        snapshot.runtime.emplace();
        snapshot.runtime->appliedRev = request.settings.rev;
        done(std::move(snapshot));
      });
  if (!replied) std::abort();
  return 0;
}
