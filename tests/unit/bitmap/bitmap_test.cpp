/*
 * Tests vorn_bitmap's drawing by building tiny bitmaps, calling one drawing method and reading
 * pixels back through wxWidgets raw access (wxAlphaPixelData). pixel reads one RGBA value, fill
 * writes every pixel with alpha included, picture turns red and blue pixels into a character map,
 * and blank gives an opaque black start. The long-row blend test switches the process-wide blend
 * path with vorn_bitmap_set_blend_path and sets best again at its end, so later tests run on the
 * default path.
 */
#include <gtest/gtest.h>
#include <wx/rawbmp.h>

#include <random>
#include <string>
#include <vector>

#include "bitmap/vorn_bitmap.h"
#include "common/test_support.h"

namespace {

const bitmap_colour kRed = {255, 0, 0};
const bitmap_colour kBlue = {0, 0, 255};
const bitmap_colour kGrey = {32, 32, 32};

struct rgba {
  int r, g, b, a;
  bool operator==(const rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

std::ostream &operator<<(std::ostream &out, const rgba &p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

rgba pixel(const wxBitmap &bitmap, int x, int y) {
  // wxAlphaPixelData takes a non-const bitmap, so the const is cast away; this helper only reads
  // through it.
  wxAlphaPixelData data(const_cast<wxBitmap &>(bitmap));
  wxAlphaPixelData::Iterator p(data);
  p.MoveTo(data, x, y);
  return {p.Red(), p.Green(), p.Blue(), p.Alpha()};
}

// Sets every pixel of `bitmap` through raw access, alpha included.
void fill(wxBitmap &bitmap, rgba colour) {
  wxAlphaPixelData data(bitmap);
  wxAlphaPixelData::Iterator p(data);
  for (int y = 0; y < data.GetHeight(); ++y) {
    // The row start is kept because rows may be padded: stepping past a row's last pixel need not
    // land on the next row, so the loop returns to the start and moves down with OffsetY.
    wxAlphaPixelData::Iterator row = p;
    for (int x = 0; x < data.GetWidth(); ++x, ++p) {
      p.Red() = colour.r;
      p.Green() = colour.g;
      p.Blue() = colour.b;
      p.Alpha() = colour.a;
    }
    p = row;
    p.OffsetY(data, 1);
  }
}

// One character per pixel: 'R' red, 'B' blue, '.' anything else; rows by '\n'.
std::string picture(const wxBitmap &bitmap) {
  std::string out;
  for (int y = 0; y < bitmap.GetHeight(); ++y) {
    for (int x = 0; x < bitmap.GetWidth(); ++x) {
      const rgba p = pixel(bitmap, x, y);
      // Alpha is ignored here, so a pixel's character depends only on its colour.
      out += (p.r == 255 && p.g == 0 && p.b == 0)   ? 'R'
             : (p.r == 0 && p.g == 0 && p.b == 255) ? 'B'
                                                    : '.';
    }
    out += '\n';
  }
  return out;
}

vorn_bitmap blank(int w, int h) {
  vorn_bitmap b(w, h);
  // Opaque black draws as '.', and its alpha is known, unlike a fresh bitmap's colour.
  fill(b, {0, 0, 0, 255});
  return b;
}

TEST(BitmapTest, ANewBitmapIsOpaqueEverywhere) {
  vorn_bitmap b(480, 300);
  ASSERT_TRUE(b.IsOk());
  EXPECT_EQ(b.GetWidth(), 480);
  EXPECT_EQ(b.GetHeight(), 300);
  // A grid with steps of 7 and 11 samples the bitmap; the corner (479, 299) lies off that grid, so
  // it is checked on its own below.
  for (int y = 0; y < 300; y += 7) {
    for (int x = 0; x < 480; x += 11) ASSERT_EQ(pixel(b, x, y).a, 255) << x << "," << y;
  }
  EXPECT_EQ(pixel(b, 479, 299).a, 255);
}

TEST(BitmapTest, RectanglesAreNormalisedAndClipped) {
  struct Case {
    int x1, y1, x2, y2;
    std::string expected;  // on a 5 by 4 bitmap
  };
  // Both corners are inclusive: (1,1)-(2,2) fills two by two. Clipping keeps only the overlap, so
  // (-5,-5)-(1,0) leaves columns 0 and 1 of row 0.
  const Case cases[] = {
      {1, 1, 2, 2, ".....\n.RR..\n.RR..\n.....\n"},
      {2, 2, 1, 1, ".....\n.RR..\n.RR..\n.....\n"},  // corners in reverse order
      {-5, -5, 1, 0, "RR...\n.....\n.....\n.....\n"},
      {3, 2, 20, 20, ".....\n.....\n...RR\n...RR\n"},
      {5, 0, 9, 3, ".....\n.....\n.....\n.....\n"},    // right of the bitmap
      {0, -3, 4, -1, ".....\n.....\n.....\n.....\n"},  // above it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " - " << c.x2 << "," << c.y2);
    vorn_bitmap b = blank(5, 4);
    b.DrawFilledRectangle(c.x1, c.y1, c.x2, c.y2, kRed);
    EXPECT_EQ(picture(b), c.expected);
  }
}

TEST(BitmapTest, DrawingLeavesAlphaAlone) {
  vorn_bitmap b(3, 1);
  fill(b, {1, 2, 3, 77});
  // The rectangle changes colour only: alpha 77 survives, while ClearAlpha and Clear then set
  // alpha to 255.
  b.DrawFilledRectangle(0, 0, 2, 0, kGrey);
  EXPECT_EQ(pixel(b, 1, 0), (rgba{32, 32, 32, 77}));
  b.ClearAlpha();
  EXPECT_EQ(pixel(b, 1, 0), (rgba{32, 32, 32, 255}));
  fill(b, {1, 2, 3, 77});
  b.Clear(kBlue);
  EXPECT_EQ(pixel(b, 2, 0), (rgba{0, 0, 255, 255}));
}

// The source composed over black with a divisor of 256; the destination's old
// colour does not take part and its alpha stays.
TEST(BitmapTest, AlphaBlitFollowsTheBlendRule) {
  struct Case {
    rgba source;
    rgba expected;  // onto a destination of (9, 9, 9, 100)
  };
  // Each channel is source times source alpha shifted right by 8: 255 * 255 >> 8 = 254, 200 * 128
  // >> 8 = 100, and alpha 0 gives black.
  const Case cases[] = {
      {{255, 255, 255, 255}, {254, 254, 254, 100}},
      {{200, 100, 50, 0}, {0, 0, 0, 100}},
      {{200, 100, 50, 128}, {100, 50, 25, 100}},
      {{0, 0, 0, 255}, {0, 0, 0, 100}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source);
    vorn_bitmap source(1, 1);
    fill(source, c.source);
    vorn_bitmap dest(1, 1);
    fill(dest, {9, 9, 9, 100});
    dest.DrawBitmapUseAlpha(source, 0, 0);
    EXPECT_EQ(pixel(dest, 0, 0), c.expected);
  }
}

// The blend works on runs of thirty-two (AVX2), sixteen and four pixels
// (SSE2), with a fast way for runs that are wholly opaque: every pixel of a
// row must still come out as the formula says, whatever run it falls in, at
// every row length and offset, on every path the processor can take.
TEST(BitmapTest, BlendIsExactForEveryPixelOfLongRows) {
  // 101 pixels reach every run size and leave a single pixel that no run covers.
  constexpr int width = 101;  // 32 + 32 + 16 + 16 + 4 + 1
  constexpr int rows = 4;
  vorn_bitmap source(width, rows);
  std::mt19937 random(11);
  std::vector<rgba> expected_source(width * rows);
  {
    wxAlphaPixelData data(source);
    wxAlphaPixelData::Iterator p(data);
    for (int j = 0; j < rows; ++j) {
      for (int i = 0; i < width; ++i) {
        // Row 0 opaque throughout, row 1 opaque but for one pixel in each run
        // of sixteen, row 2 but for one in the second half of each run of
        // thirty-two, row 3 anything.
        int a = 255;
        // In row 1 columns 9, 25, 41 and so on break the opaque runs of sixteen; in row 2 column
        // 25 of each run of thirty-two does, inside its second half.
        if (j == 1 && i % 16 == 9) a = 128;
        if (j == 2 && i % 32 == 25) a = 0;
        if (j == 3) a = static_cast<int>(random() % 256);
        const rgba c{static_cast<int>(random() % 256), static_cast<int>(random() % 256),
                     static_cast<int>(random() % 256), a};
        p.MoveTo(data, i, j);
        p.Red() = c.r;
        p.Green() = c.g;
        p.Blue() = c.b;
        p.Alpha() = c.a;
        expected_source[j * width + i] = c;
      }
    }
  }
  struct path_name {
    vorn_blend_path path;
    const char *name;
  };
  for (const path_name path : {path_name{vorn_blend_path::best, "best"},
                               path_name{vorn_blend_path::sse2, "sse2"},
                               path_name{vorn_blend_path::scalar, "scalar"}}) {
    vorn_bitmap_set_blend_path(path.path);
    // Offset 1 pushes the source's last column off the bitmap, and -3 cuts its first three, so
    // runs start at other destination columns and the right three keep the fill.
    for (const int offset : {0, 1, -3}) {
      SCOPED_TRACE(std::string("path ") + path.name + ", offset " + std::to_string(offset));
      vorn_bitmap dest(width, rows);
      fill(dest, {9, 9, 9, 77});
      dest.DrawBitmapUseAlpha(source, offset, 0);
      for (int j = 0; j < rows; ++j) {
        for (int x = 0; x < width; ++x) {
          const int i = x - offset;
          rgba want{9, 9, 9, 77};
          if (i >= 0 && i < width) {
            const rgba c = expected_source[j * width + i];
            // For example red 200 at alpha 128 gives 100; the destination's old colour plays no
            // part and its alpha stays 77.
            want = {c.r * c.a >> 8, c.g * c.a >> 8, c.b * c.a >> 8, 77};
          }
          ASSERT_EQ(pixel(dest, x, j), want) << "x " << x << ", row " << j;
        }
      }
    }
  }
  // The blend path is shared by the whole process, so it goes back to best.
  vorn_bitmap_set_blend_path(vorn_blend_path::best);
}

TEST(BitmapTest, BlitsAtNegativeAndOverhangingOffsetsAreClipped) {
  // A 10 by 10 source whose pixel (i, j) holds red i, green j.
  vorn_bitmap source(10, 10);
  {
    wxAlphaPixelData data(source);
    wxAlphaPixelData::Iterator p(data);
    for (int j = 0; j < 10; ++j) {
      for (int i = 0; i < 10; ++i) {
        p.MoveTo(data, i, j);
        p.Red() = i;
        p.Green() = j;
        p.Blue() = 0;
        p.Alpha() = 255;
      }
    }
  }
  for (const bool use_alpha : {true, false}) {
    SCOPED_TRACE(use_alpha ? "with alpha" : "ignoring alpha");
    vorn_bitmap dest(10, 10);
    fill(dest, {200, 200, 200, 255});
    if (use_alpha) {
      dest.DrawBitmapUseAlpha(source, -3, -3);
    } else {
      dest.DrawBitmapIgnoreAlpha(source, -3, -3);
    }
    // Source pixels (3..9, 3..9) land at (0..6, 0..6); alpha 255 scales by 255/256.
    const int three = use_alpha ? 3 * 255 >> 8 : 3;
    const int nine = use_alpha ? 9 * 255 >> 8 : 9;
    EXPECT_EQ(pixel(dest, 0, 0), (rgba{three, three, 0, 255}));
    EXPECT_EQ(pixel(dest, 6, 6), (rgba{nine, nine, 0, 255}));
    EXPECT_EQ(pixel(dest, 7, 7), (rgba{200, 200, 200, 255}));
    EXPECT_EQ(pixel(dest, 0, 7), (rgba{200, 200, 200, 255}));

    // Offsets of 10 across and -10 down put the source wholly outside, so the fill must be
    // untouched.
    vorn_bitmap far(10, 10);
    fill(far, {200, 200, 200, 255});
    far.DrawBitmapIgnoreAlpha(source, 10, 0);  // entirely outside
    far.DrawBitmapUseAlpha(source, 0, -10);
    EXPECT_EQ(pixel(far, 0, 0), (rgba{200, 200, 200, 255}));
  }
}

TEST(BitmapTest, GradientsRampAcrossTheDrawnPart) {
  vorn_bitmap b = blank(4, 1);
  // Four columns, a divisor of 5: a step of 255 * 256 / 5 = 13056 per column.
  b.DrawXGradientRectangle(0, 0, 3, 0, {0, 0, 0}, {255, 0, 0});
  // Column k gets (k + 1) * 13056 >> 8, so the ramp starts one step above the start colour and
  // column 2 gets 153.
  EXPECT_EQ(pixel(b, 0, 0).r, 51);
  EXPECT_EQ(pixel(b, 1, 0).r, 102);
  EXPECT_EQ(pixel(b, 3, 0).r, 204);
  // Cut at the left edge, the ramp still starts at the first drawn column.
  b.DrawXGradientRectangle(-2, 0, 3, 0, {0, 0, 0}, {0, 0, 255});
  // The whole span of six columns gives a divisor of 7, and the first drawn column takes one step:
  // 9325 >> 8 = 36.
  EXPECT_EQ(pixel(b, 0, 0).b, 255 * 256 / 7 >> 8);
  vorn_bitmap v = blank(1, 3);
  // The corners come bottom first yet the ramp runs from the top: with three rows and a divisor of
  // 4, row 0 gets 25600 - 6400 = 19200 >> 8 = 75 and row 2 gets 25.
  v.DrawYGradientRectangle(0, 2, 0, 0, {0, 100, 0}, {0, 0, 0});
  EXPECT_EQ(pixel(v, 0, 0).g, (100 * 256 - 100 * 256 / 4) >> 8);
  EXPECT_EQ(pixel(v, 0, 2).g, (100 * 256 - 3 * (100 * 256 / 4)) >> 8);
}

TEST(BitmapTest, CirclesAndLines) {
  vorn_bitmap b = blank(7, 7);
  b.DrawFilledCircle(3, 3, 2, kRed);  // q = 6: half widths 1, 2, 2, 2, 1
  EXPECT_EQ(picture(b),
            ".......\n"
            "..RRR..\n"
            ".RRRRR.\n"
            ".RRRRR.\n"
            ".RRRRR.\n"
            "..RRR..\n"
            ".......\n");
  vorn_bitmap c = blank(3, 3);
  c.DrawFilledCircle(-10, 1, 2, kRed);  // wholly outside
  // Both calls are checked by one picture: the circle far to the left draws nothing, and radius -4
  // leaves only the centre.
  c.DrawFilledCircle(1, 1, -4, kBlue);  // a negative radius is a dot
  EXPECT_EQ(picture(c), "...\n.B.\n...\n");

  vorn_bitmap l = blank(5, 3);
  // The line from (0,0) to (4,2) takes two pixels in each of the first two rows and one in the
  // last.
  l.DrawLine(0, 0, 4, 2, kRed);
  l.DrawLine(-3, 2, -1, 2, kBlue);  // off the bitmap: nothing
  EXPECT_EQ(picture(l), "RR...\n..RR.\n....R\n");
  vorn_bitmap dot = blank(2, 2);
  dot.DrawLine(1, 1, 1, 1, kBlue);
  EXPECT_EQ(picture(dot), "..\n.B\n");
  vorn_bitmap g = blank(3, 1);
  // Three pixels with a divisor of 3: the first gets one step (255 / 3 = 85) and the last the full
  // end colour.
  g.DrawGradientLine(0, 0, 2, 0, {0, 0, 0}, {0, 0, 255});
  EXPECT_EQ(pixel(g, 2, 0).b, 255);
  EXPECT_EQ(pixel(g, 0, 0).b, 85);
}

TEST(BitmapTest, GlyphsMixByCoverage) {
  vorn_bitmap glyph(2, 1);
  {
    wxAlphaPixelData data(glyph);
    wxAlphaPixelData::Iterator p(data);
    // Coverage is read from the glyph's green channel: 0 is none, 128 is half.
    p.Green() = 0;  // no ink
    ++p;
    p.Green() = 128;  // half ink
  }
  vorn_bitmap opaque(2, 1);
  fill(opaque, {10, 10, 10, 255});
  // Coverage c mixes foreground and background as (c * fg + (255 - c) * bg) / 256, so 128 gives
  // (127 * 100 + 128 * 255) / 256 = 177 for blue; coverage 0 gives the background itself.
  opaque.DrawTextGlyph(glyph, 0, 0, {255, 255, 255}, {0, 0, 100});
  EXPECT_EQ(pixel(opaque, 0, 0), (rgba{0, 0, 100, 255}));
  EXPECT_EQ(pixel(opaque, 1, 0), (rgba{127, 127, (127 * 100 + 128 * 255) / 256, 255}));

  vorn_bitmap transparent(2, 1);
  fill(transparent, {10, 10, 10, 255});
  // Here the destination's own colour takes the background's place: coverage 0 leaves (10, 10,
  // 10), and 128 gives red (32640 + 1270) / 256 = 132.
  transparent.DrawTextGlyphTransparent(glyph, 0, 0, {255, 0, 0});
  EXPECT_EQ(pixel(transparent, 0, 0), (rgba{10, 10, 10, 255}));
  EXPECT_EQ(pixel(transparent, 1, 0),
            (rgba{(128 * 255 + 127 * 10) / 256, 127 * 10 / 256, 127 * 10 / 256, 255}));

  // A font: glyph for 'a' only; text advances by glyph widths.
  std::vector<const vorn_bitmap *> font(130, nullptr);
  // The font is indexed by (character & 127) + 2; '?' has no glyph, so it adds no width, and "a?a"
  // measures 2 + 2 = 4.
  font[('a' & 127) + 2] = &glyph;
  int w = -1, h = -1;
  vorn_bitmap::GetTextSize(font.data(), "a?a", &w, &h);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 1);
  vorn_bitmap line(4, 1);
  fill(line, {10, 10, 10, 255});
  line.DrawText(font.data(), "a?a", 0, 0, {255, 255, 255}, {0, 0, 100});
  // Column 2 is the second 'a's uncovered pixel, so it shows the background.
  EXPECT_EQ(pixel(line, 2, 0), (rgba{0, 0, 100, 255}));
  // A null text is passed only to show that the call returns.
  line.DrawText(font.data(), nullptr, 0, 0, kRed, kRed);
}

TEST(BitmapTest, PolygonsNeedThreeToNineHundredNinetyNinePoints) {
  testing_support::log_capture log;
  vorn_bitmap b = blank(6, 6);
  const wxPoint square[] = {{1, 1}, {4, 1}, {4, 4}, {1, 4}};
  // The outline is drawn in the first colour along the inclusive edges 1 and 4, and the inside in
  // the second colour.
  b.DrawPolygon(4, square, 0, 0, kBlue, kRed);
  EXPECT_EQ(picture(b),
            "......\n"
            ".BBBB.\n"
            ".BRRB.\n"
            ".BRRB.\n"
            ".BBBB.\n"
            "......\n");
  // Two points and 1000 points are each refused with one log line, while 999 points draw without a
  // log line.
  b.DrawPolygon(2, square, 0, 0, kBlue, kRed);
  std::vector<wxPoint> many(1000, wxPoint(0, 0));
  for (int i = 0; i < 1000; ++i) many[i] = wxPoint(i % 5, i % 3);
  b.DrawPolygon(1000, many.data(), 0, 0, kBlue, kRed);
  b.DrawPolygon(999, many.data(), 0, 0, kBlue, kRed);
  EXPECT_EQ(log.text(),
            "Error in vorn_bitmap::DrawPolygon(), only got 2 points, need a minimum of 3.\n"
            "Error in vorn_bitmap::DrawPolygon(), got 1000 points, max is 1000.\n");
}

TEST(BitmapTest, CopiesOwnTheirPixels) {
  vorn_bitmap a = blank(2, 2);
  // The copy and the assigned bitmap must each keep their own pixels, so drawing on one leaves the
  // other alone.
  vorn_bitmap b(a);
  b.DrawFilledRectangle(0, 0, 1, 1, kRed);
  EXPECT_EQ(picture(a), "..\n..\n");
  EXPECT_EQ(picture(b), "RR\nRR\n");
  a = b;
  b.DrawFilledRectangle(0, 0, 1, 1, kBlue);
  EXPECT_EQ(picture(a), "RR\nRR\n");
}

TEST(BitmapTest, AnImageKeepsItsAlpha) {
  wxImage image(2, 1);
  // With the alpha channel set up, each pixel's alpha travels into the bitmap next to its colour.
  image.InitAlpha();
  image.SetRGB(0, 0, 10, 20, 30);
  image.SetAlpha(0, 0, 40);
  image.SetRGB(1, 0, 1, 2, 3);
  image.SetAlpha(1, 0, 255);
  vorn_bitmap b(image);
  EXPECT_EQ(pixel(b, 0, 0), (rgba{10, 20, 30, 40}));
  EXPECT_EQ(pixel(b, 1, 0), (rgba{1, 2, 3, 255}));
}

}  // namespace
