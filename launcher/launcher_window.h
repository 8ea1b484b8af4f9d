// The launcher's splash window: a borderless 480x300 frame holding the status
// panel `launcher_mw`, which shows the background picture, three white status
// lines and the download progress bar, runs the 20 ms timer and handles the
// keys (Escape: options view, B: beta mode, Q: quit).
//
// The toolkit's window tree owns everything here: the frame holds the panel as
// a member, the panel's texts and bar are its children. All of it belongs to
// the GUI thread. The panel watches the update cycle (update_cycle.h) and
// redraws from its state after every change; it never sees the updater's
// worker thread, which cannot reach a window at all.
#ifndef VIRELAN_LAUNCHER_LAUNCHER_WINDOW_H
#define VIRELAN_LAUNCHER_LAUNCHER_WINDOW_H

#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <atomic>

#include "launcher/embedded_window.h"

// Set once the status panel is built, just before its timer starts.
extern std::atomic<int> window_constructed;

// A top-level window named "vorn frame <title>", with the process-wide icons
// when any were added.
class vorn_frame : public wxFrame {
 public:
  vorn_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
             const wxSize &size, long style);
  static void add_frame_icon(const wxIcon &icon);
};

class launcher_mw : public vorn_embedded_window {
 public:
  static constexpr int timer_id = 1;
  static constexpr int tick_ms = 20;

  launcher_mw(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
              const wxSize &size, long style);
  ~launcher_mw() override;

  void refresh(bool changed) override;
  // The background picture over the whole panel.
  void draw(vorn_bitmap &backing) override;

  // Sets the three status lines from the current state.
  void update_display();
  // The update cycle changed: the bar follows its share done, the lines its state.
  void on_cycle_change();
  void toggle_beta();
  void toggle_options();

  int options_view = 0;
  wxTimer timer;
  int elapsed_ms = 0;
  // Null until the event loop has run once after the panel was made
  // (add_status_lines); then they show the title until the first state.
  wxStaticText *status_line_1 = nullptr;
  wxStaticText *status_line_2 = nullptr;
  wxStaticText *status_line_3 = nullptr;
  progress_bar *bar;

 private:
  // Makes the status lines and shows the state if one came before them. Runs
  // once, from the event loop after the panel was made.
  void add_status_lines();
  // Sets the lines' text in the desktop's face at the largest pixel size that
  // fits their 15-pixel rows.
  void fit_status_font();
  void OnTimer(wxTimerEvent &event);
  void OnKeyDown(wxKeyEvent &event);

  bool display_wanted_ = false;  // update_display() came before the lines

  wxDECLARE_EVENT_TABLE();
};

class launcher_frame : public vorn_frame {
 public:
  launcher_frame(const wxString &title, const wxPoint &position, const wxSize &size);

  launcher_mw panel;

 private:
  // Gives the content its size back when a window manager took some of it.
  void OnSize(wxSizeEvent &event);
  // A close from outside (the window manager, Alt+F4) while an update run goes
  // on ends the process as Q does, before anything is destroyed: the toolkit
  // would otherwise end its loop and tear down the application and the static
  // objects the run still uses.
  void OnClose(wxCloseEvent &event);

  wxSize content_size_;
  int size_repairs_ = 0;
};

#endif  // VIRELAN_LAUNCHER_LAUNCHER_WINDOW_H
