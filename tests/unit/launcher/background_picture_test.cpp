// The background picture the program carries was decoded when it was built,
// by cmake/embed_picture.py; the toolkit's own PNG decoder, reading the same
// file, must give the same picture, pixel for pixel, alpha included.
#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/wfstream.h>

#include <cstring>

#include "launcher/startup_warmup.h"

namespace {

TEST(BackgroundPictureTest, TheBuiltInPixelsAreThoseOfThePng) {
  wxInitializer toolkit;
  ASSERT_TRUE(toolkit.IsOk());
  wxFileInputStream stream(VIRELAN_BACKGROUND_PNG);
  ASSERT_TRUE(stream.IsOk()) << VIRELAN_BACKGROUND_PNG;
  wxPNGHandler png;
  wxImage decoded;
  ASSERT_TRUE(png.LoadFile(&decoded, stream, false));

  const wxImage built_in = startup_warmup::picture();
  ASSERT_TRUE(built_in.IsOk());
  // An opaque picture has no alpha channel in either (the blend treats an
  // alpha of 255 differently from none).
  ASSERT_EQ(built_in.HasAlpha(), decoded.HasAlpha());
  ASSERT_EQ(built_in.GetWidth(), 480);
  ASSERT_EQ(built_in.GetHeight(), 300);
  ASSERT_EQ(decoded.GetWidth(), 480);
  ASSERT_EQ(decoded.GetHeight(), 300);
  const size_t pixels = 480 * 300;
  EXPECT_EQ(std::memcmp(built_in.GetData(), decoded.GetData(), 3 * pixels), 0);
  if (decoded.HasAlpha()) {
    EXPECT_EQ(std::memcmp(built_in.GetAlpha(), decoded.GetAlpha(), pixels), 0);
  }
  // Each call is a picture of its own: the program's copy stays as it was.
  wxImage first = startup_warmup::picture();
  first.GetData()[0] ^= 0xff;
  EXPECT_EQ(startup_warmup::picture().GetData()[0], decoded.GetData()[0]);
}

}  // namespace
