// startup_warmup: start-up work that needs neither the toolkit's GUI nor the
// GUI thread, done on a second core while the window is built: the font
// configuration is loaded (the status lines' first text needs it, and loading
// it is most of a small window's start-up after the toolkit's own) and the TLS
// library with its algorithms (vorn_ssl_prepare). Both only warm what later
// calls on the GUI thread would otherwise do themselves, so nothing waits for
// the thread and it hands nothing back.
//
// The thread is detached: start-up may end the process (-h, a fatal error)
// at any moment, and a joinable thread would then have to be waited for on
// every such path. It touches only thread-safe libraries (fontconfig,
// OpenSSL), none of which cleans up at exit under it.
//
// picture() gives the background picture, which the program carries already
// decoded (launcher_state.h): making the image is a copy.
//
// Threads: start() and picture() on the GUI thread.
#ifndef VIRELAN_LAUNCHER_STARTUP_WARMUP_H
#define VIRELAN_LAUNCHER_STARTUP_WARMUP_H

#include <wx/image.h>

namespace startup_warmup {

// Starts the thread; where none can be started, nothing is warmed and the
// GUI thread does the work when it first needs it.
void start();
// The background picture, with its alpha channel when it has one (invalid
// only when memory ran out).
wxImage picture();

}  // namespace startup_warmup

#endif  // VIRELAN_LAUNCHER_STARTUP_WARMUP_H
