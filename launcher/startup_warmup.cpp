#include "launcher/startup_warmup.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "launcher/launcher_state.h"
#include "net/tls_startup.h"

namespace startup_warmup {

void start() {
  try {
    std::thread([] {
      // Loads the configuration that every later font lookup shares.
      FcInit();
      // The TLS library and its algorithms, so that the TLS start-up on the
      // GUI thread only makes the context.
      vorn_ssl_prepare();
    }).detach();
  } catch (const std::system_error &) {
    // Nothing is lost: the GUI thread loads both when it first needs them.
  }
}

wxImage picture() {
  const size_t pixels = static_cast<size_t>(background_width) * background_height;
  // The image takes the buffers over and frees them with free().
  auto *rgb = static_cast<unsigned char *>(std::malloc(3 * pixels));
  if (rgb == nullptr) return wxImage();
  std::memcpy(rgb, background_rgb, 3 * pixels);
  if (!background_has_alpha) return wxImage(background_width, background_height, rgb);
  auto *alpha = static_cast<unsigned char *>(std::malloc(pixels));
  if (alpha == nullptr) {
    std::free(rgb);
    return wxImage();
  }
  std::memcpy(alpha, background_alpha, pixels);
  return wxImage(background_width, background_height, rgb, alpha);
}

}  // namespace startup_warmup
