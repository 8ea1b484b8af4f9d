// startup_warmup: start-up work that needs neither the toolkit's GUI nor the
// GUI thread, done on a second core while the toolkit sets itself up. The
// application object starts it before anything else and takes its results
// when the window is built: the background picture decoded from the PNG the
// program carries, and the font configuration loaded (the status lines'
// first text needs it, and loading it is most of a small window's start-up
// after the toolkit's own).
//
// Ownership: the warm-up owns its thread and the picture until take_picture()
// hands the picture over. Threads: start() and take_picture() on the GUI
// thread, once each, in that order; between them the thread touches only the
// warm-up's own members and thread-safe libraries (libpng, fontconfig).
#ifndef VIRELAN_LAUNCHER_STARTUP_WARMUP_H
#define VIRELAN_LAUNCHER_STARTUP_WARMUP_H

#include <wx/image.h>

#include <thread>

class startup_warmup {
 public:
  startup_warmup() = default;
  ~startup_warmup();
  startup_warmup(const startup_warmup &) = delete;
  startup_warmup &operator=(const startup_warmup &) = delete;

  // Starts the thread; where none can be started the work is done by
  // take_picture() instead.
  void start();
  // Waits for the thread and returns the decoded picture (invalid when the
  // PNG could not be read).
  wxImage take_picture();

 private:
  void run();

  std::thread thread_;
  bool done_ = false;  // run() has been done (written only before the join)
  wxImage picture_;
};

#endif  // VIRELAN_LAUNCHER_STARTUP_WARMUP_H
