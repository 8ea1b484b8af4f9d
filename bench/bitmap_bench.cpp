// The splash window's paint: the 480x300 background picture blended into the
// panel's backing bitmap with DrawBitmapUseAlpha (what every paint of the
// window does), against memcpy of the same 576,000 bytes.
#include <benchmark/benchmark.h>
#include <wx/image.h>

#include <cstring>
#include <vector>

#include "bitmap/vorn_bitmap.h"

namespace {

constexpr int width = 480;
constexpr int height = 300;

void paint_background_peer(benchmark::State &state);

// Blends `picture` over a fresh backing bitmap, as every paint does.
void blend_into_backing(benchmark::State &state, const vorn_bitmap &picture) {
  vorn_bitmap backing(width, height);
  for (auto _ : state) {
    backing.DrawBitmapUseAlpha(picture, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * width * height * 4);
}

void paint_background_ours(benchmark::State &state) {
  vorn_bitmap background(width, height);
  background.DrawYGradientRectangle(0, 0, width - 1, height - 1, {10, 20, 60}, {200, 90, 40});
  blend_into_backing(state, background);
}
BENCHMARK(paint_background_ours)->Name("paint_background/ours");

// The same blend with a translucent source, which takes the multiplying path
// for every pixel (the splash's own picture is opaque).
void paint_translucent_ours(benchmark::State &state) {
  wxImage image(width, height);
  image.InitAlpha();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      image.SetRGB(x, y, 10 + y * 190 / height, 20 + x * 70 / width, 60);
      image.SetAlpha(x, y, static_cast<unsigned char>(100 + (x + y) % 120));
    }
  blend_into_backing(state, vorn_bitmap(image));
}
BENCHMARK(paint_translucent_ours)->Name("paint_translucent/ours");
BENCHMARK(paint_background_peer)->Name("paint_translucent/peer");

void paint_background_peer(benchmark::State &state) {
  std::vector<unsigned char> from(width * height * 4, 7);
  std::vector<unsigned char> to(width * height * 4);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * width * height * 4);
}
BENCHMARK(paint_background_peer)->Name("paint_background/peer");

}  // namespace
