// launcher_app: the application object. The toolkit creates the one instance
// and calls OnInit() once on the GUI thread after it has set itself up: start-up
// chooses the configuration directory, names the debug log, builds the
// launcher's paths, reads the command line, creates the executables directory
// and takes the updater lock. Fatal start-up failures end the process with
// exit(1) after a message; -h ends it with exit(0). OnInit() then shows the
// splash window, which lives until the launcher ends.
#ifndef VIRELAN_LAUNCHER_LAUNCHER_APP_H
#define VIRELAN_LAUNCHER_LAUNCHER_APP_H

#include <wx/app.h>

class launcher_frame;

// The name desktops know the launcher by, whatever its file is called: the
// Wayland application id and both parts of the X11 WM_CLASS. The menu entry,
// virelan-launcher.desktop, carries the same in its name and in
// StartupWMClass, so docks and task bars group the splash with it.
inline constexpr const char *application_id = "virelan-launcher";

class launcher_app : public wxApp {
 public:
  // Names the application before the toolkit starts (see application_id) and
  // starts the warm-up beside the toolkit's own start-up.
  launcher_app();
  bool OnInit() override;
  int OnExit() override;

 private:
  // Applies the options in command-line order; may end the process.
  void read_command_line();
  void show_help();
  // Creates the window, centres and shows it.
  void show_window();

  launcher_frame *frame_ = nullptr;
};

wxDECLARE_APP(launcher_app);

#endif  // VIRELAN_LAUNCHER_LAUNCHER_APP_H
