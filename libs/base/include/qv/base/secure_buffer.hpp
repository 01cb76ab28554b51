#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv::base {

// Overwrites `size` bytes at `data` in a way the compiler may not drop.
inline void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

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

// A byte buffer for secrets (keys, tokens) that wipes its memory whenever it lets go of it: on
// destruction, reassignment, clear() and when growing moves the content. A copy is a buffer of
// its own, wiped in turn; a moved-from buffer is empty. The storage is always followed by one
// zero byte, so the text variant has a C string. It has no stream or fmt output, so a secret
// cannot reach a log by accident: `view()` is the explicit way out. Not thread-safe, like a
// std::string.
template <class Char, class Alloc = std::allocator<Char>>
class BasicSecureBuffer {
  static_assert(sizeof(Char) == 1);
  static constexpr bool is_text = std::is_same_v<Char, char>;
  using Traits = std::allocator_traits<Alloc>;

 public:
  // Text for the string variant, bytes for the byte variant.
  using Input = std::conditional_t<is_text, std::string_view, std::span<const Char>>;

  BasicSecureBuffer() = default;
  explicit BasicSecureBuffer(const Alloc& alloc) : alloc_(alloc) {}
  // `size` zero bytes.
  explicit BasicSecureBuffer(std::size_t size, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    reserve(size);
    size_ = size;
  }
  explicit BasicSecureBuffer(Input content, const Alloc& alloc) : alloc_(alloc) { append(content); }
  // From anything that reads as the content (a text, a span of bytes): taking a secret into a
  // buffer is safe without ceremony; the way out, `view()` or `span()`, is always explicit.
  template <class Content>
  requires std::is_convertible_v<const Content&, Input> &&
      (!std::is_same_v<std::remove_cvref_t<Content>, BasicSecureBuffer>)
          BasicSecureBuffer(const Content& content) {  // NOLINT(google-explicit-constructor)
    append(Input(content));
  }

  BasicSecureBuffer(BasicSecureBuffer&& other) noexcept
      : alloc_(std::move(other.alloc_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}

  BasicSecureBuffer& operator=(BasicSecureBuffer&& other) noexcept {
    if (this != &other) {
      release();
      alloc_ = std::move(other.alloc_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  BasicSecureBuffer(const BasicSecureBuffer& other)
      : alloc_(Traits::select_on_container_copy_construction(other.alloc_)) {
    append(Input(other.data_, other.size_));
  }
  BasicSecureBuffer& operator=(const BasicSecureBuffer& other) {
    if (this != &other) assign(Input(other.data_, other.size_));
    return *this;
  }

  ~BasicSecureBuffer() { release(); }

  Char* data() { return data_; }
  const Char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Char* begin() { return data_; }
  Char* end() { return data_ + size_; }
  const Char* begin() const { return data_; }
  const Char* end() const { return data_ + size_; }
  Char& operator[](std::size_t index) { return data_[index]; }
  const Char& operator[](std::size_t index) const { return data_[index]; }

  std::span<Char> span() { return {data_, size_}; }
  std::span<const Char> span() const { return {data_, size_}; }

  std::string_view view() const requires is_text { return {data_, size_}; }
  const char* c_str() const requires is_text { return data_ ? data_ : ""; }

  // Replaces the content; the old content is wiped.
  void assign(Input content) {
    clear();
    append(content);
  }

  // Appends; when the storage must grow, the old storage is wiped before it is freed.
  void append(Input content) {
    if (content.empty()) return;
    if (size_ + content.size() > capacity_) {
      reserve(std::max(size_ + content.size(), capacity_ * 2));
    }
    std::memcpy(data_ + size_, content.data(), content.size());
    size_ += content.size();
    data_[size_] = Char{};
  }

  void push_back(Char c) { append(Input(&c, 1)); }

  // Wipes and frees the storage.
  void clear() { release(); }

  friend bool operator==(const BasicSecureBuffer& left, const BasicSecureBuffer& right) {
    return left.equals(Input(right.data_, right.size_));
  }
  template <class Content>
  requires std::is_convertible_v<const Content&, Input> &&
      (!std::is_same_v<std::remove_cvref_t<Content>, BasicSecureBuffer>)friend bool
      operator==(const BasicSecureBuffer& left, const Content& right) {
    return left.equals(Input(right));
  }

  // Makes room for `capacity` elements in one step, so that appends up to it never move the
  // content.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    Char* grown = Traits::allocate(alloc_, capacity + 1);
    std::memset(grown, 0, capacity + 1);
    if (size_ > 0) std::memcpy(grown, data_, size_);
    const std::size_t size = size_;
    release();
    data_ = grown;
    size_ = size;
    capacity_ = capacity;
  }

 private:
  bool equals(Input other) const {
    return size_ == other.size() && (size_ == 0 || std::memcmp(data_, other.data(), size_) == 0);
  }

  void release() {
    if (data_) {
      wipe(data_, capacity_ + 1);
      Traits::deallocate(alloc_, data_, capacity_ + 1);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  [[no_unique_address]] Alloc alloc_{};
  Char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SecureBuffer = BasicSecureBuffer<std::uint8_t>;
using SecureString = BasicSecureBuffer<char>;

}  // namespace qv::base
