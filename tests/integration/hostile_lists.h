// What the hostile-server tests share: gzip bombs made on the fly, and the
// allowance their memory bounds make for sanitizer builds. For the test's main
// thread.
#ifndef VIRELAN_TESTS_INTEGRATION_HOSTILE_LISTS_H
#define VIRELAN_TESTS_INTEGRATION_HOSTILE_LISTS_H

#include <zlib.h>

#include <cstdlib>
#include <string>

namespace hostile_lists {

// Sanitizer builds keep shadow memory beside every byte (and AddressSanitizer
// a quarantine of freed blocks): their peaks are a few times a plain build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long sanitizer_memory_factor = 6;
#else
constexpr long long sanitizer_memory_factor = 1;
#endif

// `piece` repeated until `total` bytes, gzip-compressed as one stream: a few
// MB that inflate to gigabytes.
inline std::string gzip_of_repeated(const std::string &piece, long long total) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string block;
  while (block.size() < (1u << 20)) block += piece;
  std::string out;
  char buffer[1 << 16];
  for (long long done = 0; done < total; done += static_cast<long long>(block.size())) {
    const bool last = done + static_cast<long long>(block.size()) >= total;
    z.next_in = reinterpret_cast<Bytef *>(&block[0]);
    z.avail_in = static_cast<uInt>(block.size());
    do {
      z.next_out = reinterpret_cast<Bytef *>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (last && z.avail_in > 0));
  }
  deflateEnd(&z);
  return out;
}

}  // namespace hostile_lists

#endif  // VIRELAN_TESTS_INTEGRATION_HOSTILE_LISTS_H
