#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qv::tunnel {

// Overwrites `size` bytes at `data` in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

// Wipes a fixed-size object (a local array holding key bytes) when the scope ends.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) : object_(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(&object_, sizeof(T)); }

 private:
  T& object_;
};

// An allocator that wipes every block before giving it back, so that a container growing
// or dying leaves no copy of its contents in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    wipe(block, count * sizeof(T));
    std::allocator<T>{}.deallocate(block, count);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Bytes of key material (private keys, PKCS#8 documents); wiped when freed.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text that carries key material (UAPI texts, PEM private keys, Base64 keys), always
// NUL-terminated and wiped when freed. It has no stream or fmt output on purpose, so it
// cannot reach a log by accident; `view()` is the explicit way out.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { append(text); }

  void reserve(std::size_t size) { chars_.reserve(size + 1); }
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }

  std::string_view view() const {
    return chars_.empty() ? std::string_view() : std::string_view(chars_.data(), size());
  }
  const char* c_str() const { return chars_.empty() ? "" : chars_.data(); }
  std::size_t size() const { return chars_.empty() ? 0 : chars_.size() - 1; }
  bool empty() const { return size() == 0; }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }

 private:
  // The text followed by its NUL, or nothing at all for the empty text.
  std::vector<char, WipingAllocator<char>> chars_;
};

}  // namespace qv::tunnel
