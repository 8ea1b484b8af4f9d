/*
 * Treats a wxBitmap as a 32-bit red, green, blue, alpha surface and draws into it by writing pixel
 * bytes directly. Each drawing method opens raw access to its bitmaps through the `pixels` helper,
 * returns after a debug report when that access fails, clips its work to the bitmap and then
 * writes the three colour bytes of each pixel. Only ClearAlpha, Clear and DrawBitmapIgnoreAlpha
 * write alpha bytes. DrawBitmapUseAlpha picks its row function on every call, from the path stored
 * by vorn_bitmap_set_blend_path (shared by all bitmaps) and the processor's features. Text is
 * drawn glyph by glyph from a font table, and polygons are filled row by row before their outline
 * is drawn.
 */
#include "bitmap/vorn_bitmap.h"

#include <wx/rawbmp.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
// AVX2 for processors that have it, chosen at run time; the build's baseline
// stays x86-64's SSE2.
#include <immintrin.h>
// Set only for x86-64 with a GCC-compatible compiler, because the AVX2 row function relies on the
// `target` attribute and `__builtin_cpu_supports`.
#define VORN_BLEND_AVX2 1
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/debug_log.h"

namespace {

// Every byte offset below depends on this layout: index 3 as alpha in the scalar code, and the
// 0xFF000000 lane masks of the SIMD code. A different layout stops the build instead of drawing
// the wrong channels.
static_assert(wxAlphaPixelFormat::RED == 0 && wxAlphaPixelFormat::GREEN == 1 &&
                  wxAlphaPixelFormat::BLUE == 2 && wxAlphaPixelFormat::ALPHA == 3,
              "the drawing code expects pixels laid out as red, green, blue, alpha");

// Raw access to one bitmap's pixels for the life of the object.
class pixels {
 public:
  // wxAlphaPixelData needs a non-const bitmap, so source bitmaps are cast here; the blit methods
  // only read through a source's helper. If the data cannot be opened, base_ stays null and ok()
  // reports false.
  explicit pixels(const wxBitmap &bitmap)
      : data_(const_cast<wxBitmap &>(bitmap), wxPoint(0, 0), bitmap.GetSize()) {
    if (!data_) return;
    wxAlphaPixelData::Iterator first(data_);
    // Rows are then found from the first pixel's red byte plus y times the row stride, not through
    // wx iterators.
    base_ = &first.Red();
    width = data_.GetWidth();
    height = data_.GetHeight();
    stride = data_.GetRowStride();
  }
  bool ok() const { return base_ != nullptr; }
  // The multiplication is widened to ptrdiff_t so that y * stride cannot overflow int on a large
  // bitmap.
  unsigned char *row(int y) const { return base_ + static_cast<std::ptrdiff_t>(y) * stride; }
  unsigned char *at(int x, int y) const { return row(y) + 4 * x; }

  int width = 0;
  int height = 0;
  int stride = 0;

 private:
  wxAlphaPixelData data_;
  unsigned char *base_ = nullptr;
};

// `which` is "dest ", "src " or "", so the message reads, for example, "pixel data src failed?".
// Callers write `return report(...)`, which works because both return void.
void report(const char *operation, const char *which) {
  if (debug_level > 1)
    debug_log("Error in vorn_bitmap::%s(), pixel data %sfailed?\n", operation, which);
}

// Writes only the three colour bytes; the pixel's alpha byte keeps whatever it held.
inline void store(unsigned char *p, int red, int green, int blue) {
  p[0] = static_cast<unsigned char>(red);
  p[1] = static_cast<unsigned char>(green);
  p[2] = static_cast<unsigned char>(blue);
}

inline void store(unsigned char *p, bitmap_colour c) { store(p, c.red, c.green, c.blue); }

// The part of a blit of a (sw, sh) source at (x, y) that lands inside (dw, dh):
// source columns [i0, i1) and rows [j0, j1).
struct blit_range {
  int i0, i1, j0, j1;
  bool empty() const { return i0 >= i1 || j0 >= j1; }
};

// Example: a 100-wide source at x = -30 on a 480-wide destination gives i0 = 30 and i1 = 100, so
// source columns 30..99 land on destination columns 0..69. At x = 450 it gives i0 = 0 and i1 = 30.
blit_range clip_blit(int sw, int sh, int dw, int dh, int x, int y) {
  return {std::max(0, -x), std::min(sw, dw - x), std::max(0, -y), std::min(sh, dh - y)};
}

// Normalises and clips a rectangle; false when nothing of it is inside.
bool clip_rectangle(int &x1, int &y1, int &x2, int &y2, int width, int height) {
  // Corners are inclusive and may be given in either order. Example: (500, 10) and (-5, 20) on a
  // 480-wide bitmap swap to x -5..500 and then clip to 0..479.
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  if (x2 < 0 || y2 < 0 || x1 >= width || y1 >= height) return false;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, width - 1);
  y2 = std::min(y2, height - 1);
  return true;
}

// One row of DrawBitmapUseAlpha: each colour channel becomes source * alpha
// >> 8 (so 255 over 255 gives 254); the destination keeps its own alpha.
// Source and destination never overlap.
void blend_row_scalar(const unsigned char *__restrict s, unsigned char *__restrict d, int count) {
  for (int i = 0; i < count; ++i) {
    // Example: red 200 with alpha 128 gives 25600 >> 8 = 100. Only bytes 0 to 2 of the destination
    // are written.
    const unsigned a = s[4 * i + 3];
    d[4 * i + 0] = static_cast<unsigned char>((s[4 * i + 0] * a) >> 8);
    d[4 * i + 1] = static_cast<unsigned char>((s[4 * i + 1] * a) >> 8);
    d[4 * i + 2] = static_cast<unsigned char>((s[4 * i + 2] * a) >> 8);
  }
}

#ifdef __SSE2__
// The same with SSE2, which every x86-64 processor has: the compiler does not
// vectorise the scalar loop (each pixel's alpha multiplies its own three
// channels), and the window repaints the whole picture this way. The
// destination's alpha bytes are merged back unchanged.
const __m128i alpha_bytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));

// andnot clears the alpha bytes of the blended colour, and the OR puts back the alpha bytes read
// from the destination, so the destination must be loaded before it is stored.
inline __m128i keep_dest_alpha(__m128i colour, const __m128i *dest) {
  return _mm_or_si128(_mm_andnot_si128(alpha_bytes, colour),
                      _mm_and_si128(alpha_bytes, _mm_loadu_si128(dest)));
}

// Four opaque pixels need no multiplication: c * 255 >> 8 is c - 1 for c > 0
// and 0 for 0, a saturating subtraction of 1.
inline __m128i blend_opaque(__m128i source) { return _mm_subs_epu8(source, _mm_set1_epi8(1)); }

// Any four pixels: each channel widened to 16 bits, where source * alpha (at
// most 65025) is exact, shifted and narrowed again.
inline __m128i blend_any(__m128i source) {
  const __m128i zero = _mm_setzero_si128();
  // Each unpack interleaves with zero, turning every byte into a 16-bit lane, so the products
  // below cannot wrap.
  __m128i low = _mm_unpacklo_epi8(source, zero);   // pixels 0 and 1, 16 bits a channel
  __m128i high = _mm_unpackhi_epi8(source, zero);  // pixels 2 and 3
  // Each pixel's alpha (its fourth 16-bit lane) copied into all four lanes.
  const __m128i alpha_low = _mm_shufflehi_epi16(_mm_shufflelo_epi16(low, 0xFF), 0xFF);
  // Shuffle control 0xFF selects lane 3 (the alpha) four times, in each 64-bit half.
  const __m128i alpha_high = _mm_shufflehi_epi16(_mm_shufflelo_epi16(high, 0xFF), 0xFF);
  // mullo keeps the low 16 bits, which is the exact product here. After the shift every lane is at
  // most 254, so packus never saturates. The alpha lanes end up holding alpha * alpha >> 8, which
  // keep_dest_alpha then discards.
  low = _mm_srli_epi16(_mm_mullo_epi16(low, alpha_low), 8);
  high = _mm_srli_epi16(_mm_mullo_epi16(high, alpha_high), 8);
  return _mm_packus_epi16(low, high);
}

// True when every alpha byte of `pixels` is 255.
inline bool all_opaque(__m128i pixels) {
  // movemask collects the top bit of each byte, and 0x8888 keeps bytes 3, 7, 11 and 15, the four
  // alpha bytes. Colour bytes compare as 0 against 0 and are masked out.
  return (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(pixels, alpha_bytes), alpha_bytes)) &
          0x8888) == 0x8888;
}

void blend_row_sse2(const unsigned char *__restrict s, unsigned char *__restrict d, int count) {
  int i = 0;
  // Sixteen pixels a step; the splash's picture is opaque throughout, so the
  // step's one alpha test nearly always takes the short way.
  for (; i + 16 <= count; i += 16) {
    const __m128i *from = reinterpret_cast<const __m128i *>(s + 4 * i);
    __m128i *to = reinterpret_cast<__m128i *>(d + 4 * i);
    const __m128i p[4] = {_mm_loadu_si128(from), _mm_loadu_si128(from + 1),
                          _mm_loadu_si128(from + 2), _mm_loadu_si128(from + 3)};
    // ANDing the four registers leaves 255 in an alpha byte only when all sixteen pixels in that
    // position are opaque. If any pixel is translucent, all sixteen take blend_any. For alpha 255,
    // blend_any gives the same c * 255 >> 8 as the subtraction, so the results match either way.
    const bool opaque =
        all_opaque(_mm_and_si128(_mm_and_si128(p[0], p[1]), _mm_and_si128(p[2], p[3])));
    for (int k = 0; k < 4; ++k) {
      const __m128i colour = opaque ? blend_opaque(p[k]) : blend_any(p[k]);
      _mm_storeu_si128(to + k, keep_dest_alpha(colour, to + k));
    }
  }
  // Example: count 70 blends 64 pixels in four steps of sixteen, then one step of four, and leaves
  // 2 pixels for the scalar loop. The splash's 480-pixel rows use thirty steps of sixteen and
  // nothing after.
  for (; i + 4 <= count; i += 4) {
    const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * i));
    __m128i *to = reinterpret_cast<__m128i *>(d + 4 * i);
    const __m128i colour = all_opaque(source) ? blend_opaque(source) : blend_any(source);
    _mm_storeu_si128(to, keep_dest_alpha(colour, to));
  }
  blend_row_scalar(s + 4 * i, d + 4 * i, count - i);
}
#endif

#ifdef VORN_BLEND_AVX2
// The SSE2 blend on 256-bit registers, thirty-two pixels a step. Every
// instruction works within each 128-bit half (unpack, shuffle, pack), so each
// half does exactly what one SSE2 register does; the rest of a row goes to
// the SSE2 blend.
__attribute__((target("avx2"))) void blend_row_avx2(const unsigned char *__restrict s,
                                                    unsigned char *__restrict d, int count) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i *from = reinterpret_cast<const __m256i *>(s + 4 * i);
    __m256i *to = reinterpret_cast<__m256i *>(d + 4 * i);
    const __m256i p[4] = {_mm256_loadu_si256(from), _mm256_loadu_si256(from + 1),
                          _mm256_loadu_si256(from + 2), _mm256_loadu_si256(from + 3)};
    // The same one-test-per-step shortcut as in the SSE2 loop, over 32 pixels. 0x88888888 below
    // picks the eight alpha bytes out of the 32-bit mask.
    const __m256i all = _mm256_and_si256(_mm256_and_si256(p[0], p[1]), _mm256_and_si256(p[2], p[3]));
    const unsigned opaque_bytes = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(all, alpha), alpha)));
    const bool opaque = (opaque_bytes & 0x88888888u) == 0x88888888u;
    for (int k = 0; k < 4; ++k) {
      __m256i colour;
      if (opaque) {
        colour = _mm256_subs_epu8(p[k], one);
      } else {
        // Unpacking works inside each 128-bit half: low holds pixels 0, 1 and 4, 5, high holds 2,
        // 3 and 6, 7. packus interleaves the same way, so the pixels come back in their order.
        __m256i low = _mm256_unpacklo_epi8(p[k], zero);
        __m256i high = _mm256_unpackhi_epi8(p[k], zero);
        const __m256i alpha_low = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(low, 0xFF), 0xFF);
        const __m256i alpha_high =
            _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(high, 0xFF), 0xFF);
        low = _mm256_srli_epi16(_mm256_mullo_epi16(low, alpha_low), 8);
        high = _mm256_srli_epi16(_mm256_mullo_epi16(high, alpha_high), 8);
        colour = _mm256_packus_epi16(low, high);
      }
      const __m256i kept = _mm256_and_si256(alpha, _mm256_loadu_si256(to + k));
      _mm256_storeu_si256(to + k, _mm256_or_si256(_mm256_andnot_si256(alpha, colour), kept));
    }
  }
  // Example: count 100 takes three 32-pixel steps here, and the SSE2 function blends the last 4
  // with one four-pixel step.
  blend_row_sse2(s + 4 * i, d + 4 * i, count - i);
}
#endif

using blend_function = void (*)(const unsigned char *, unsigned char *, int);

// Shared by every bitmap and read at each DrawBitmapUseAlpha call, so a change takes effect on the
// next blend.
vorn_blend_path chosen_blend_path = vorn_blend_path::best;

// scalar always gives the scalar loop. best gives AVX2 when the processor has it. Every other
// case, including best without AVX2, gives SSE2. A build without SSE2 always uses the scalar loop.
blend_function blend_for(vorn_blend_path path) {
#ifdef __SSE2__
  if (path == vorn_blend_path::scalar) return blend_row_scalar;
#ifdef VORN_BLEND_AVX2
  // The processor is queried once, on the first call that gets here.
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (path == vorn_blend_path::best && has_avx2) return blend_row_avx2;
#endif
  return blend_row_sse2;
#else
  (void)path;
  return blend_row_scalar;
#endif
}

}  // namespace

void vorn_bitmap_set_blend_path(vorn_blend_path path) { chosen_blend_path = path; }

vorn_bitmap::vorn_bitmap() : vorn_bitmap(16, 16) {}

// ClearAlpha then sets every alpha byte to 255, so a new bitmap starts out opaque.
vorn_bitmap::vorn_bitmap(int width, int height) : wxBitmap(width, height, 32) {
  UseAlpha();
  ClearAlpha();
}

// Depth 32 keeps an image's alpha channel, which DrawBitmapUseAlpha then multiplies per pixel.
vorn_bitmap::vorn_bitmap(const wxImage &image) : wxBitmap(image, 32) {}

vorn_bitmap::vorn_bitmap(const wxBitmap &other) : wxBitmap() { copy_from(other); }

vorn_bitmap::vorn_bitmap(const vorn_bitmap &other) : wxBitmap() { copy_from(other); }

vorn_bitmap &vorn_bitmap::operator=(const wxBitmap &other) {
  if (&other != this) copy_from(other);
  return *this;
}

vorn_bitmap &vorn_bitmap::operator=(const vorn_bitmap &other) {
  if (&other != this) copy_from(other);
  return *this;
}

vorn_bitmap::~vorn_bitmap() = default;

// wxBitmap shares its pixel data by reference. Taking a sub-bitmap of the whole area gives this
// object pixels of its own, so drawing into the copy leaves `other` unchanged. An invalid `other`
// leaves an invalid bitmap, and each drawing method then reports and returns.
void vorn_bitmap::copy_from(const wxBitmap &other) {
  wxBitmap::operator=(other.IsOk()
                          ? other.GetSubBitmap(wxRect(0, 0, other.GetWidth(), other.GetHeight()))
                          : wxBitmap());
}

// Only the alpha bytes are touched; the colours stay as they were.
void vorn_bitmap::ClearAlpha() {
  pixels p(*this);
  if (!p.ok()) return report("ClearAlpha", "");
  for (int y = 0; y < p.height; ++y) {
    unsigned char *q = p.row(y);
    for (int x = 0; x < p.width; ++x) q[4 * x + 3] = 255;
  }
}

// The only fill that also resets alpha: each pixel gets the colour and 255.
void vorn_bitmap::Clear(bitmap_colour colour) {
  pixels p(*this);
  if (!p.ok()) return report("Clear", "");
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      unsigned char *q = p.at(x, y);
      store(q, colour);
      q[3] = 255;
    }
  }
}

void vorn_bitmap::SetPixel(int x, int y, bitmap_colour colour) {
  SetPixel(x, y, colour.red, colour.green, colour.blue);
}

void vorn_bitmap::SetPixel(int x, int y, int red, int green, int blue) {
  // Out-of-range coordinates return before any pixel data is opened, so a discarded write costs
  // only the comparison.
  if (x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return;
  pixels p(*this);
  if (p.ok()) store(p.at(x, y), red, green, blue);
}

void vorn_bitmap::DrawBitmapUseAlpha(const vorn_bitmap &source, int x, int y) {
  pixels dest(*this);
  if (!dest.ok()) return report("DrawBitmapUseAlpha", "dest ");
  pixels src(source);
  if (!src.ok()) return report("DrawBitmapUseAlpha", "src ");
  const blit_range r = clip_blit(src.width, src.height, dest.width, dest.height, x, y);
  if (r.empty()) return;
  const int count = r.i1 - r.i0;
  // The row function is chosen once per call, not per row.
  const blend_function blend_row = blend_for(chosen_blend_path);
  for (int j = r.j0; j < r.j1; ++j) {
    // Each row starts at source column i0 and lands i0 columns to the right of x. Example: a
    // 480x300 picture at (0, 0) on a 480x300 bitmap makes 300 calls of 480 pixels each.
    blend_row(src.at(r.i0, j), dest.at(x + r.i0, y + j), count);
  }
}

void vorn_bitmap::DrawBitmapIgnoreAlpha(const vorn_bitmap &source, int x, int y) {
  pixels dest(*this);
  if (!dest.ok()) return report("DrawBitmapIgnoreAlpha", "dest ");
  pixels src(source);
  if (!src.ok()) return report("DrawBitmapIgnoreAlpha", "src ");
  const blit_range r = clip_blit(src.width, src.height, dest.width, dest.height, x, y);
  if (r.empty()) return;
  for (int j = r.j0; j < r.j1; ++j) {
    // Copies all four bytes of each pixel, so the source's alpha replaces the destination's.
    std::copy(src.at(r.i0, j), src.at(r.i1, j), dest.at(x + r.i0, y + j));
  }
}

void vorn_bitmap::DrawFilledRectangle(int x1, int y1, int x2, int y2, bitmap_colour colour) {
  pixels p(*this);
  if (!p.ok()) return report("DrawFilledRectangle", "");
  // The corners are inclusive, and alpha bytes are left as they were.
  if (!clip_rectangle(x1, y1, x2, y2, p.width, p.height)) return;
  for (int y = y1; y <= y2; ++y) {
    unsigned char *q = p.at(x1, y);
    for (int x = x1; x <= x2; ++x, q += 4) store(q, colour);
  }
}

void vorn_bitmap::DrawFilledCircle(int cx, int cy, int radius, bitmap_colour colour) {
  pixels p(*this);
  if (!p.ok()) return report("DrawFilledCircle", "");
  // A negative radius counts as 0, giving a single pixel. long long keeps r * (r + 1) from
  // overflowing.
  const long long r = std::max(radius, 0);
  if (cy - r >= p.height || cy + r < 0) return;
  const long long q = r * (r + 1);
  const long long top = std::max<long long>(cy - r, 0);
  const long long bottom = std::min<long long>(cy + r, p.height - 1);
  for (long long y = top; y <= bottom; ++y) {
    const long long dy = y - cy;
    // Half-width is floor(sqrt(r(r+1) - dy²)); the extra r rounds the edge out. Example: r = 2
    // gives q = 6 and half-widths 1, 2, 2, 2, 1, so rows of 3, 5, 5, 5 and 3 pixels.
    const long long half =
        static_cast<long long>(std::sqrt(static_cast<double>(std::max(0LL, q - dy * dy))));
    // A row whose span lies wholly left or right of the bitmap is skipped.
    if (cx - half >= p.width || cx + half < 0) continue;
    const long long from = std::max<long long>(cx - half, 0);
    const long long to = std::min<long long>(cx + half, p.width - 1);
    unsigned char *d = p.at(static_cast<int>(from), static_cast<int>(y));
    for (long long x = from; x <= to; ++x, d += 4) store(d, colour);
  }
}

void vorn_bitmap::draw_gradient(int x1, int y1, int x2, int y2, bitmap_colour from,
                                bitmap_colour to, bool across_columns, const char *operation) {
  pixels p(*this);
  if (!p.ok()) return report(operation, "");
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  // The ramp's length comes from the corners as given, before clipping.
  const long long steps = across_columns ? (static_cast<long long>(x2) - x1 + 2)
                                         : (static_cast<long long>(y2) - y1 + 2);
  if (!clip_rectangle(x1, y1, x2, y2, p.width, p.height)) return;
  // The accumulator holds each channel in 8.8 fixed point. It advances before each line is drawn,
  // and the divisor is span + 2, so neither end colour is reached exactly. Example: rows 0..299,
  // red from 10 to 200: steps = 301 and step = 48640 / 301 = 161. The first row gets 2721 >> 8 =
  // 10, the last (2560 + 300 * 161) >> 8 = 198.
  long long acc[3] = {from.red * 256LL, from.green * 256LL, from.blue * 256LL};
  const long long step[3] = {(to.red - static_cast<long long>(from.red)) * 256 / steps,
                             (to.green - static_cast<long long>(from.green)) * 256 / steps,
                             (to.blue - static_cast<long long>(from.blue)) * 256 / steps};
  const int lines_from = across_columns ? x1 : y1;
  const int lines_to = across_columns ? x2 : y2;
  for (int line = lines_from; line <= lines_to; ++line) {
    for (int c = 0; c < 3; ++c) acc[c] += step[c];
    const bitmap_colour colour = {static_cast<int>(acc[0] >> 8), static_cast<int>(acc[1] >> 8),
                                  static_cast<int>(acc[2] >> 8)};
    if (across_columns) {
      for (int y = y1; y <= y2; ++y) store(p.at(line, y), colour);
    } else {
      unsigned char *d = p.at(x1, line);
      for (int x = x1; x <= x2; ++x, d += 4) store(d, colour);
    }
  }
}

void vorn_bitmap::DrawXGradientRectangle(int x1, int y1, int x2, int y2, bitmap_colour from,
                                         bitmap_colour to) {
  draw_gradient(x1, y1, x2, y2, from, to, true, "DrawXGradientRectangle");
}

void vorn_bitmap::DrawYGradientRectangle(int x1, int y1, int x2, int y2, bitmap_colour from,
                                         bitmap_colour to) {
  draw_gradient(x1, y1, x2, y2, from, to, false, "DrawYGradientRectangle");
}

void vorn_bitmap::draw_glyph(const vorn_bitmap &glyph, int x, int y, bitmap_colour ink,
                             const bitmap_colour *background, const char *operation) {
  pixels dest(*this);
  if (!dest.ok()) return report(operation, "dest ");
  pixels src(glyph);
  if (!src.ok()) return report(operation, "src ");
  const blit_range r = clip_blit(src.width, src.height, dest.width, dest.height, x, y);
  if (r.empty()) return;
  for (int j = r.j0; j < r.j1; ++j) {
    for (int i = r.i0; i < r.i1; ++i) {
      // A glyph's coverage is read from its green byte only.
      const int c = src.at(i, j)[1];
      unsigned char *d = dest.at(x + i, y + j);
      if (background != nullptr) {
        // Coverage 0 stores the background exactly. Any other coverage weights background by 255 -
        // c and ink by c over 256, so full coverage of ink 255 on background 0 gives 254.
        if (c == 0) {
          store(d, *background);
        } else {
          store(d, ((255 - c) * background->red + c * ink.red) / 256,
                ((255 - c) * background->green + c * ink.green) / 256,
                ((255 - c) * background->blue + c * ink.blue) / 256);
        }
      } else if (c != 0) {
        // The transparent form mixes with the destination's own colour, and leaves pixels with
        // zero coverage unwritten.
        store(d, (c * ink.red + (255 - c) * d[0]) / 256, (c * ink.green + (255 - c) * d[1]) / 256,
              (c * ink.blue + (255 - c) * d[2]) / 256);
      }
    }
  }
}

void vorn_bitmap::DrawTextGlyph(const vorn_bitmap &glyph, int x, int y, bitmap_colour foreground,
                                bitmap_colour background) {
  draw_glyph(glyph, x, y, foreground, &background, "DrawTextGlyph");
}

void vorn_bitmap::DrawTextGlyphTransparent(const vorn_bitmap &glyph, int x, int y,
                                           bitmap_colour colour) {
  draw_glyph(glyph, x, y, colour, nullptr, "DrawTextGlyphTransparent");
}

namespace {
const vorn_bitmap *glyph_for(const vorn_bitmap *const *font, char ch) {
  // Only the low seven bits of a character are used, offset by 2, so the table needs at least 130
  // entries. Example: 'A' (65) reads font[67]. Null entries are skipped by every caller.
  return font[(static_cast<unsigned char>(ch) & 127) + 2];
}
}  // namespace

void vorn_bitmap::DrawText(const vorn_bitmap *const *font, const char *text, int x, int y,
                           bitmap_colour foreground, bitmap_colour background) {
  // Only the starting point is checked, and x equal to the width still passes. Each glyph is
  // clipped by draw_glyph, and x advances by its width.
  if (font == nullptr || text == nullptr || y > GetHeight() || x > GetWidth()) return;
  for (const char *p = text; *p != '\0'; ++p) {
    const vorn_bitmap *glyph = glyph_for(font, *p);
    if (glyph == nullptr) continue;
    DrawTextGlyph(*glyph, x, y, foreground, background);
    x += glyph->GetWidth();
  }
}

void vorn_bitmap::DrawTextTransparent(const vorn_bitmap *const *font, const char *text, int x,
                                      int y, bitmap_colour colour) {
  if (font == nullptr || text == nullptr || y > GetHeight() || x > GetWidth()) return;
  for (const char *p = text; *p != '\0'; ++p) {
    const vorn_bitmap *glyph = glyph_for(font, *p);
    if (glyph == nullptr) continue;
    DrawTextGlyphTransparent(*glyph, x, y, colour);
    x += glyph->GetWidth();
  }
}

// The width is the sum of the glyph widths. The height is that of the last glyph found, not the
// tallest. A null font or text, or one with no glyphs, gives 0 by 0.
void vorn_bitmap::GetTextSize(const vorn_bitmap *const *font, const char *text, int *width,
                              int *height) {
  int w = 0;
  int h = 0;
  if (font != nullptr && text != nullptr) {
    for (const char *p = text; *p != '\0'; ++p) {
      const vorn_bitmap *glyph = glyph_for(font, *p);
      if (glyph == nullptr) continue;
      w += glyph->GetWidth();
      h = glyph->GetHeight();
    }
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
}

namespace {

// Visits the pixels of a line from (x1, y1) to (x2, y2), both ends included,
// stepping along the major axis with an error term that starts at half its
// length and moves by the minor axis's length.
template <typename Plot>
void walk_line(int x1, int y1, int x2, int y2, Plot plot) {
  const int dx = std::abs(x2 - x1);
  const int dy = std::abs(y2 - y1);
  const int sx = x1 < x2 ? 1 : -1;
  const int sy = y1 < y2 ? 1 : -1;
  const bool x_major = dx >= dy;
  const int major = x_major ? dx : dy;
  const int minor = x_major ? dy : dx;
  int x = x1;
  int y = y1;
  // The references let one loop step along x or y, whichever axis is major.
  int &along = x_major ? x : y;
  int &across = x_major ? y : x;
  const int step_along = x_major ? sx : sy;
  const int step_across = x_major ? sy : sx;
  int error = major / 2;
  // Example: (0, 0) to (5, 2) has major 5, minor 2 and error 2. It plots (0,0), (1,0), (2,1),
  // (3,1), (4,2) and (5,2). `major` is passed on so that DrawGradientLine can size its ramp.
  for (int i = 0; i <= major; ++i) {
    plot(x, y, major);
    error -= minor;
    if (error < 0) {
      error += major;
      across += step_across;
    }
    along += step_along;
  }
}

}  // namespace

void vorn_bitmap::DrawLine(int x1, int y1, int x2, int y2, bitmap_colour colour) {
  pixels p(*this);
  if (!p.ok()) return report("DrawLine", "");
  // Points off the bitmap are still walked but not stored, so only the visible part of a line is
  // drawn.
  walk_line(x1, y1, x2, y2, [&](int x, int y, int) {
    if (x >= 0 && y >= 0 && x < p.width && y < p.height) store(p.at(x, y), colour);
  });
}

void vorn_bitmap::DrawGradientLine(int x1, int y1, int x2, int y2, bitmap_colour from,
                                   bitmap_colour to) {
  pixels p(*this);
  if (!p.ok()) return report("DrawGradientLine", "");
  // Each channel in 8.8 fixed point, one step per pixel before it is drawn.
  long long acc[3] = {from.red * 256LL, from.green * 256LL, from.blue * 256LL};
  const long long delta[3] = {to.red - static_cast<long long>(from.red),
                              to.green - static_cast<long long>(from.green),
                              to.blue - static_cast<long long>(from.blue)};
  walk_line(x1, y1, x2, y2, [&](int x, int y, int major) {
    // The accumulator advances before each pixel is drawn. Example: red 0 to 255 with major 4
    // steps by 13056, giving 51 on the first of the five pixels and 255 on the last.
    for (int c = 0; c < 3; ++c) acc[c] += delta[c] * 256 / (major + 1);
    if (x >= 0 && y >= 0 && x < p.width && y < p.height) {
      store(p.at(x, y), static_cast<int>(acc[0] >> 8), static_cast<int>(acc[1] >> 8),
            static_cast<int>(acc[2] >> 8));
    }
  });
}

void vorn_bitmap::DrawPolygon(int count, const wxPoint *points, int x, int y, bitmap_colour outline,
                              bitmap_colour fill) {
  constexpr int most_points = 999;
  if (count < 3 || points == nullptr) {
    if (debug_level > 0) {
      debug_log("Error in vorn_bitmap::DrawPolygon(), only got %d points, need a minimum of 3.\n",
                count);
    }
    return;
  }
  if (count > most_points) {
    if (debug_level > 0) {
      debug_log("Error in vorn_bitmap::DrawPolygon(), got %d points, max is %d.\n", count, 1000);
    }
    return;
  }
  struct edge {
    // Half-open rows mean that a vertex shared by two edges adds one crossing per row, not two.
    int top, bottom;  // rows [top, bottom)
    double x_at_top, slope;
  };
  std::vector<edge> edges;
  // The offset (x, y) is added to every point before top and bottom are found.
  int top = points[0].y + y;
  int bottom = top;
  for (int i = 0; i < count; ++i) {
    const wxPoint a = points[i] + wxPoint(x, y);
    const wxPoint b = points[(i + 1) % count] + wxPoint(x, y);
    top = std::min(top, a.y);
    bottom = std::max(bottom, a.y);
    // Skipping these edges also keeps the slope's divisor non-zero.
    if (a.y == b.y) continue;  // horizontal edges only show in the outline
    const wxPoint &upper = a.y < b.y ? a : b;
    const wxPoint &lower = a.y < b.y ? b : a;
    edges.push_back({upper.y, lower.y, static_cast<double>(upper.x),
                     static_cast<double>(lower.x - upper.x) / (lower.y - upper.y)});
  }
  // Only the rows that can show anything are walked.
  top = std::max(top, 0);
  // Rows run up to but excluding the lowest vertex's row; the outline drawn afterwards covers that
  // row.
  bottom = std::min(bottom, GetHeight());
  std::vector<double> crossings;
  // Example: the triangle (0,0), (4,0), (2,4) keeps two edges with slopes -0.5 and 0.5. Row 2
  // crosses them at 3 and 1, so columns 1 to 3 are filled.
  for (int row = top; row < bottom; ++row) {
    crossings.clear();
    for (const edge &e : edges) {
      if (row >= e.top && row < e.bottom) crossings.push_back(e.x_at_top + (row - e.top) * e.slope);
    }
    std::sort(crossings.begin(), crossings.end());
    if (crossings.size() % 2 != 0 && debug_level > 1) {
      debug_log("Error in DrawPolygon(), unclosed poly for draw line?\n");
    }
    // Crossings are paired after sorting, and an unpaired last one is dropped by the loop bound.
    // Each span is cast toward zero and clipped per pixel by DrawLine.
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      DrawLine(static_cast<int>(crossings[i]), row, static_cast<int>(crossings[i + 1]), row, fill);
    }
  }
  // The outline is drawn after the fill, so it covers the fill's edges, including the horizontal
  // edges the fill skipped.
  for (int i = 0; i < count; ++i) {
    const wxPoint a = points[i] + wxPoint(x, y);
    const wxPoint b = points[(i + 1) % count] + wxPoint(x, y);
    DrawLine(a.x, a.y, b.x, b.y, outline);
  }
}
