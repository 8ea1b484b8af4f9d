// startup_warmup: start-up work that needs neither the toolkit's GUI nor the
// GUI thread, done on a second core while the toolkit sets itself up. The
// application object starts it before anything else and takes its results
// when the window is built: the background picture decoded from the PNG the
// program carries, the font configuration loaded (the status lines' first
// text needs it, and loading it is most of a small window's start-up after
// the toolkit's own), and the TLS library loaded (vorn_ssl_prepare).
//
// The thread is detached: start-up may end the process (-h, a fatal error)
// before the picture is ever taken, and a joinable thread would then have to
// be waited for on every such path. What the thread makes lives in a state it
// shares with the warm-up, so it never outlives what it writes to.
//
// Threads: start() and take_picture() on the GUI thread, once each, in that
// order; the thread touches only the shared state (under its mutex) and
// thread-safe libraries (libpng, fontconfig, OpenSSL).
#ifndef VIRELAN_LAUNCHER_STARTUP_WARMUP_H
#define VIRELAN_LAUNCHER_STARTUP_WARMUP_H

#include <wx/image.h>

#include <memory>

class startup_warmup {
 public:
  startup_warmup() = default;
  startup_warmup(const startup_warmup &) = delete;
  startup_warmup &operator=(const startup_warmup &) = delete;

  // Starts the thread; where none can be started the work is done by
  // take_picture() instead.
  void start();
  // Waits for the thread's work and returns the decoded picture (invalid when
  // the PNG could not be read).
  wxImage take_picture();

 private:
  struct shared_state;
  std::shared_ptr<shared_state> state_;
};

#endif  // VIRELAN_LAUNCHER_STARTUP_WARMUP_H
