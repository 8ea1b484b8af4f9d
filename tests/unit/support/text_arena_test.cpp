// The arena behind the update list's entries: pieces are aligned, never
// overlap, keep their bytes while the arena grows through small and huge
// blocks, and all go at once.
#include "support/text_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct piece {
  char *at;
  size_t size;
  char fill;
};

// Fills `count` pieces of varying size and alignment and checks each.
std::vector<piece> fill(text_arena &arena, int count) {
  std::vector<piece> pieces;
  for (int i = 0; i < count; ++i) {
    const size_t size = 1 + static_cast<size_t>(i * 37 % 200);
    const size_t alignment = size_t{1} << (i % 4);  // 1, 2, 4, 8
    char *at = static_cast<char *>(arena.allocate(size, alignment));
    EXPECT_NE(at, nullptr);
    if (at == nullptr) break;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % alignment, 0u) << "piece " << i;
    const char fill = static_cast<char>('a' + i % 26);
    std::memset(at, fill, size);
    pieces.push_back({at, size, fill});
  }
  return pieces;
}

void expect_intact(const std::vector<piece> &pieces) {
  for (size_t i = 0; i < pieces.size(); ++i)
    for (size_t b = 0; b < pieces[i].size; ++b)
      ASSERT_EQ(pieces[i].at[b], pieces[i].fill) << "piece " << i << " byte " << b;
}

TEST(TextArenaTest, PiecesKeepTheirBytesAcrossSmallAndHugeBlocks) {
  text_arena arena;
  // About 100 MB: past the doubling into the largest, huge-page blocks.
  std::vector<piece> pieces = fill(arena, 1000000);
  expect_intact(pieces);
  // Memory follows what was taken: the blocks' doubling and the huge-page
  // rounding waste at most the last block.
  size_t taken = 0;
  for (const piece &p : pieces) taken += p.size;
  EXPECT_GE(arena.bytes_held(), taken);
  EXPECT_LE(arena.bytes_held(), taken + taken / 50 + text_arena::maximum_block_bytes);
}

TEST(TextArenaTest, APieceLargerThanAnyBlockGetsOneOfItsOwn) {
  text_arena arena;
  std::vector<piece> before = fill(arena, 100);
  const size_t big = 3 * text_arena::maximum_block_bytes + 5;
  char *at = static_cast<char *>(arena.allocate(big, 8));
  ASSERT_NE(at, nullptr);
  std::memset(at, 'z', big);
  std::vector<piece> after = fill(arena, 100);
  expect_intact(before);
  expect_intact(after);
  EXPECT_EQ(at[0], 'z');
  EXPECT_EQ(at[big - 1], 'z');
}

TEST(TextArenaTest, CopiesAreTerminatedAndGiveBackAllStartsAfresh) {
  text_arena arena;
  const char text[] = "data/maps/client_file_0000001.pak and more";
  char *copy = arena.copy(text, 33);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), "data/maps/client_file_0000001.pak");
  EXPECT_EQ(arena.copy(text, 0)[0], '\0');
  fill(arena, 100000);
  arena.give_back_all();
  EXPECT_EQ(arena.bytes_held(), 0u);
  // Usable again, from a small block.
  expect_intact(fill(arena, 10));
  EXPECT_LE(arena.bytes_held(), text_arena::minimum_block_bytes);
}

}  // namespace
