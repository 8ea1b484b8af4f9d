#include "launcher/startup_warmup.h"

#include <fontconfig/fontconfig.h>
#include <wx/mstream.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/launcher_state.h"
#include "net/tls_startup.h"

struct startup_warmup::shared_state {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex
  wxImage picture;    // written before `done`, read after it
};

namespace {

// The work itself, on whichever thread runs it.
wxImage warm_up() {
  // Loads the configuration that every later font lookup shares.
  FcInit();
  // The TLS library and its algorithms, so that the TLS start-up on the GUI
  // thread only makes the context.
  vorn_ssl_prepare();
  // The handler used directly: the toolkit's list of handlers is the GUI
  // thread's.
  wxPNGHandler png;
  wxMemoryInputStream stream(background_png, background_png_size);
  wxImage picture;
  png.LoadFile(&picture, stream, false);
  return picture;
}

}  // namespace

void startup_warmup::start() {
  state_ = std::make_shared<shared_state>();
  std::shared_ptr<shared_state> state = state_;
  try {
    std::thread([state] {
      wxImage picture = warm_up();
      std::lock_guard<std::mutex> lock(state->mutex);
      // The picture's data is reference counted without atomics: this
      // thread lets go of its reference under the lock the GUI thread takes.
      state->picture = picture;
      picture = wxImage();
      state->done = true;
      state->finished.notify_all();
    }).detach();
  } catch (const std::system_error &) {
    state_.reset();  // take_picture() does the work itself
  }
}

wxImage startup_warmup::take_picture() {
  if (state_ == nullptr) return warm_up();
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->finished.wait(lock, [this] { return state_->done; });
  wxImage picture = state_->picture;
  state_->picture = wxImage();
  return picture;
}
