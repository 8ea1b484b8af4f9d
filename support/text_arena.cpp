#include "support/text_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

char *text_arena::copy(const char *text, size_t length) {
  char *piece = static_cast<char *>(allocate(length + 1, 1));
  if (piece == nullptr) return nullptr;
  std::memcpy(piece, text, length);
  piece[length] = '\0';
  return piece;
}

namespace {

// Blocks of at least this size are mapped by themselves, aligned for huge
// pages; smaller ones come from malloc.
constexpr size_t huge_page_bytes = 2 * 1024 * 1024;

// A block's header: the previous block, and how the block was made.
struct block_header {
  char *previous;
  size_t mapped_bytes;  // 0: from malloc
};

}  // namespace

int text_arena::add_block(size_t bytes) {
  static_assert(sizeof(block_header) <= header_bytes, "the header fits before the pieces");
  size_t total = next_block_;
  if (total < header_bytes + bytes) total = header_bytes + bytes;
  char *block = nullptr;
  size_t mapped = 0;
  if (total >= huge_page_bytes) {
    mapped = (total + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    // Mapped with a huge page's room to spare, then trimmed to an aligned
    // start.
    void *area = mmap(nullptr, mapped + huge_page_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 0;
    const uintptr_t start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t aligned = (start + huge_page_bytes - 1) & ~(uintptr_t{huge_page_bytes} - 1);
    if (aligned > start) munmap(area, aligned - start);
    const uintptr_t tail = aligned + mapped;
    const uintptr_t area_end = start + mapped + huge_page_bytes;
    if (area_end > tail) munmap(reinterpret_cast<void *>(tail), area_end - tail);
    block = reinterpret_cast<char *>(aligned);
    // Advice only: without transparent huge pages the block works the same.
    madvise(block, mapped, MADV_HUGEPAGE);
    total = mapped;
  } else {
    // malloc's own two words make the block whole pages when it is mapped.
    total -= 2 * sizeof(size_t);
    block = static_cast<char *>(std::malloc(total));
    if (block == nullptr) return 0;
  }
  const block_header header{block_, mapped};
  std::memcpy(block, &header, sizeof header);
  block_ = block;
  used_ = 0;
  capacity_ = total - header_bytes;
  held_ += total;
  if (next_block_ < maximum_block_bytes) next_block_ *= 2;
  return 1;
}

void text_arena::release(char *block) {
  block_header header;
  std::memcpy(&header, block, sizeof header);
  if (header.mapped_bytes != 0)
    munmap(block, header.mapped_bytes);
  else
    std::free(block);
}

void text_arena::give_back_all() {
  while (block_ != nullptr) {
    block_header header;
    std::memcpy(&header, block_, sizeof header);
    release(block_);
    block_ = header.previous;
  }
  used_ = 0;
  capacity_ = 0;
  held_ = 0;
  next_block_ = minimum_block_bytes;
}
