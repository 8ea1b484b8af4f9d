// text_arena: a growing region that hands out small pieces of memory (records,
// texts) for data that lives and dies together, such as the entries of one
// update list. A piece costs no allocator call and no header: the arena takes
// blocks from the system and cuts them, and give_back_all() releases every
// block at once. Nothing is destroyed piece by piece; records placed here
// must not own anything outside the arena.
//
// Memory grows with what was taken. Blocks grow with the arena, from
// `minimum_block_bytes` doubling up to `maximum_block_bytes` (a single larger
// piece gets a block of its own), so a small list costs one small block and a
// big one a few dozen large ones. Large blocks are mapped on huge-page
// boundaries and offered to the kernel for transparent huge pages: filling a
// 100 MB list then takes dozens of page faults instead of tens of thousands.
// Pages of a block that were never written cost no memory. allocate()
// returns null only when the system has no memory.
//
// Ownership: the arena owns its blocks; pieces are valid until
// give_back_all() or the arena's destruction. Threads: none of its own; one
// thread at a time.
#ifndef VIRELAN_SUPPORT_TEXT_ARENA_H
#define VIRELAN_SUPPORT_TEXT_ARENA_H

#include <cstddef>

class text_arena {
 public:
  // Large enough that the block headers and the unused tails are a fraction
  // of a per cent of a big list; small enough that a short list costs little.
  static constexpr size_t minimum_block_bytes = 256 * 1024;
  // Eight huge pages: at most that much is mapped beyond the last piece, and
  // untouched pages of it are never resident.
  static constexpr size_t maximum_block_bytes = 16 * 1024 * 1024;

  text_arena() = default;
  ~text_arena() { give_back_all(); }
  text_arena(const text_arena &) = delete;
  text_arena &operator=(const text_arena &) = delete;

  // `bytes` bytes aligned to `alignment` (a power of two, at most
  // alignof(std::max_align_t)); null when memory ran out.
  void *allocate(size_t bytes, size_t alignment) {
    size_t start = (used_ + alignment - 1) & ~(alignment - 1);
    if (block_ == nullptr || start + bytes > capacity_) {
      if (!add_block(bytes)) return nullptr;
      start = 0;
    }
    used_ = start + bytes;
    return block_ + header_bytes + start;
  }
  // A NUL-terminated copy of `length` bytes of `text`; null when memory ran out.
  char *copy(const char *text, size_t length);
  // Releases every block; every piece handed out before is gone.
  void give_back_all();
  // Bytes taken from the system, headers and unused tails included.
  size_t bytes_held() const { return held_; }

 private:
  // A block starts with the pointer to the previous block, padded so that the
  // pieces after it keep malloc's (the strictest) alignment.
  static constexpr size_t header_bytes = sizeof(char *) > alignof(std::max_align_t)
                                             ? sizeof(char *)
                                             : alignof(std::max_align_t);
  // Starts a block with room for at least `bytes`; 0 when memory ran out.
  int add_block(size_t bytes);

  // Releases one block (its header first).
  static void release(char *block);

  char *block_ = nullptr;  // the newest block (its header first)
  size_t next_block_ = minimum_block_bytes;
  size_t used_ = 0;      // bytes used after the newest block's header
  size_t capacity_ = 0;  // room after the newest block's header
  size_t held_ = 0;
};

#endif  // VIRELAN_SUPPORT_TEXT_ARENA_H
