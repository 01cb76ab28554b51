/*
 * Checks that a buffer for secrets fills its storage with zeros before giving it back, be it on
 * destruction, replacement or growth. The evidence comes from an allocator that copies each block
 * just before freeing it, because memory may not be read afterwards. All copies of that allocator
 * report to one FreedBlocks through a pointer, so the record must outlive the buffers. Two tests
 * use the ordinary buffer types to check content, the closing NUL and the zeroed start.
 */
#include "qv/base/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace qv::base {
namespace {

// What the allocator saw of each block when it was handed back, just before it was freed.
struct FreedBlocks {
  // Each entry has the full size of its block, so bytes behind the text are checked as well.
  std::vector<std::string> contents;
  // Blocks allocated and not yet freed.
  int live = 0;

  // Also true when nothing was freed, so the tests pair it with the number of freed blocks or with
  // live.
  bool all_wiped() const {
    return std::ranges::all_of(contents, [](const std::string& block) {
      return std::ranges::all_of(block, [](char c) { return c == 0; });
    });
  }
};

template <class T>
struct InspectingAllocator {
  using value_type = T;

  explicit InspectingAllocator(FreedBlocks* freed) : freed(freed) {}
  // Lets a container rebind the allocator to another element type and still report to the same
  // record.
  template <class U>
  InspectingAllocator(const InspectingAllocator<U>& other) : freed(other.freed) {}

  T* allocate(std::size_t n) {
    ++freed->live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    // Has to come before the release below. n counts elements and serves as the byte count, which
    // holds because both element types used here are one byte wide.
    freed->contents.emplace_back(reinterpret_cast<const char*>(p), n);
    --freed->live;
    std::allocator<T>().deallocate(p, n);
  }
  // Allocators are equal when they share a record. Equality tells a container that one may free
  // what the other allocated.
  friend bool operator==(const InspectingAllocator&, const InspectingAllocator&) = default;

  FreedBlocks* freed;
};

using InspectedString = BasicSecureBuffer<char, InspectingAllocator<char>>;
using InspectedBytes = BasicSecureBuffer<std::uint8_t, InspectingAllocator<std::uint8_t>>;

constexpr std::string_view secret = "correct horse battery staple";

TEST(SecureBuffer, WipesOnDestruction) {
  FreedBlocks freed;
  {
    InspectedString text(secret, InspectingAllocator<char>(&freed));
    EXPECT_EQ(text.view(), secret);
  }
  ASSERT_EQ(freed.contents.size(), 1u);
  // The text has 28 characters and the block must be larger, since the NUL for c_str() follows the
  // text.
  EXPECT_GT(freed.contents[0].size(), secret.size());
  EXPECT_TRUE(freed.all_wiped());
  EXPECT_EQ(freed.live, 0);
}

TEST(SecureBuffer, WipesTheOldContentOnEveryReplacement) {
  FreedBlocks freed;
  const InspectingAllocator<char> alloc(&freed);
  InspectedString text(secret, alloc);

  text.assign("another secret");
  EXPECT_EQ(text.view(), "another secret");
  // The new text is shorter and would fit the old block, yet the old block is given back.
  EXPECT_EQ(freed.contents.size(), 1u);

  text = InspectedString("a third one", alloc);  // move-assignment lets go of the old storage
  EXPECT_EQ(text.view(), "a third one");
  // Just one more block: the moved-from temporary had nothing left to free.
  EXPECT_EQ(freed.contents.size(), 2u);

  text.clear();
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_EQ(freed.contents.size(), 3u);
  EXPECT_TRUE(freed.all_wiped());
  // text is still alive here, so zero shows that clear() keeps no block.
  EXPECT_EQ(freed.live, 0);
}

TEST(SecureBuffer, GrowingWipesTheStorageItLeaves) {
  FreedBlocks freed;
  InspectedString text{InspectingAllocator<char>(&freed)};
  for (int i = 0; i < 50; ++i) text.append(secret);
  EXPECT_EQ(text.size(), 50 * secret.size());
  EXPECT_EQ(text.view().substr(0, secret.size()), secret);
  EXPECT_EQ(text.view().substr(49 * secret.size()), secret);
  EXPECT_EQ(text.c_str()[text.size()], '\0');
  // 50 * 28 = 1400 characters are reached from an empty start, and text still lives, so the blocks
  // counted here were left behind while growing.
  EXPECT_GE(freed.contents.size(), 2u);
  EXPECT_TRUE(freed.all_wiped());
}

TEST(SecureBuffer, MovingLeavesNothingBehind) {
  FreedBlocks freed;
  const std::uint8_t key[] = {1, 2, 3, 4};
  InspectedBytes first{std::span<const std::uint8_t>(key),
                       InspectingAllocator<std::uint8_t>(&freed)};
  const std::uint8_t* storage = first.data();

  InspectedBytes second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(second.data(), storage);  // the storage moved, no copy was made
  EXPECT_TRUE(second == std::span<const std::uint8_t>(key));
  // Both buffers are still alive, so a freed block could only come from a copy made on the way.
  EXPECT_TRUE(freed.contents.empty());
}

TEST(SecureBuffer, CopiesAreBuffersOfTheirOwnWipedInTurn) {
  FreedBlocks freed;
  const InspectingAllocator<char> alloc(&freed);
  {
    InspectedString original("private_key=00", alloc);
    const InspectedString copy = original;
    InspectedString moved = std::move(original);
    EXPECT_NE(copy.data(), moved.data());
    EXPECT_EQ(copy.view(), "private_key=00");
    EXPECT_EQ(moved, copy);
    moved.push_back('\n');
    EXPECT_STREQ(moved.c_str(), "private_key=00\n");
    // Replaces the longer text by copy, so one more old block has to be wiped.
    moved = copy;
    EXPECT_EQ(moved.view(), "private_key=00");
  }
  EXPECT_TRUE(freed.all_wiped());
  EXPECT_EQ(freed.live, 0);
}

TEST(SecureBuffer, KeepsItsTextAndNulAcrossManySmallAppends) {
  SecureString text;
  std::string expected;
  // Small pieces cross several growths at uneven places; the std::string built beside it is the
  // reference.
  for (int i = 0; i < 200; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    text.append(piece);
    expected += piece;
  }
  EXPECT_EQ(text.view(), expected);
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_STREQ(text.c_str(), expected.c_str());
}

TEST(SecureBuffer, SizedBufferStartsZeroed) {
  SecureBuffer bytes(16);
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_TRUE(std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; }));
  bytes[3] = 7;
  EXPECT_EQ(bytes.span()[3], 7);

  SecureString empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_STREQ(empty.c_str(), "");
  // A buffer that was given no text must still have a readable NUL behind c_str().
  EXPECT_TRUE(empty == "");
}

}  // namespace
}  // namespace qv::base
