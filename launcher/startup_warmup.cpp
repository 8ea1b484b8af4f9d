#include "launcher/startup_warmup.h"

#include <fontconfig/fontconfig.h>
#include <wx/mstream.h>

#include <system_error>

#include "launcher/launcher_state.h"

startup_warmup::~startup_warmup() {
  if (thread_.joinable()) thread_.join();
}

void startup_warmup::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    // take_picture() does the work on the GUI thread.
  }
}

void startup_warmup::run() {
  // Loads the configuration that every later font lookup shares.
  FcInit();
  // The handler used directly: the toolkit's list of handlers is the GUI
  // thread's.
  wxPNGHandler png;
  wxMemoryInputStream stream(background_png, background_png_size);
  png.LoadFile(&picture_, stream, false);
  done_ = true;
}

wxImage startup_warmup::take_picture() {
  if (thread_.joinable()) thread_.join();
  if (!done_) run();
  wxImage picture = picture_;
  picture_ = wxImage();
  return picture;
}
