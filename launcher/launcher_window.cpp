#include "launcher/launcher_window.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/boot_sequence.h"
#include "launcher/desktop_gtk.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_state.h"
#include "launcher/startup_warmup.h"
#include "launcher/update_cycle.h"
#include "support/bounded_text.h"
#include "support/config_directory.h"
#include "support/debug_log.h"

std::atomic<int> window_constructed{0};

namespace {

wxIconBundle frame_icons;
bool frame_icons_added = false;

constexpr int key_escape = 27;
constexpr int key_b = 'B';
constexpr int key_q = 'Q';

// Some window managers answer the toolkit's question about frame extents
// before they have read that the splash wants none, and the toolkit shrinks the
// content by a title bar that never comes. The content is set back to its size
// when that happens; a manager that keeps refusing is not fought for ever.
constexpr int max_size_repairs = 4;

// The status lines' text height in pixels, ascent and descent: one row less
// than the 15-pixel line box, so consecutive lines never touch. The face's
// pixel size is stepped down until its line height fits, never below a legible
// size.
constexpr int status_text_height = 14;
constexpr int min_status_text_height = 9;

}  // namespace

vorn_frame::vorn_frame(wxWindow *parent, wxWindowID id, const wxString &title,
                       const wxPoint &position, const wxSize &size, long style)
    : wxFrame(parent, id, title, position, size, style, title) {
  SetName("vorn frame " + title);
  if (frame_icons_added) SetIcons(frame_icons);
}

void vorn_frame::add_frame_icon(const wxIcon &icon) {
  frame_icons.AddIcon(icon);
  frame_icons_added = true;
}

wxBEGIN_EVENT_TABLE(launcher_mw, vorn_embedded_window)
    EVT_TIMER(launcher_mw::timer_id, launcher_mw::OnTimer) EVT_KEY_DOWN(launcher_mw::OnKeyDown)
        wxEND_EVENT_TABLE()

            launcher_mw::launcher_mw(wxWindow *parent, wxWindowID id, const wxString &title,
                                     const wxPoint &position, const wxSize &size, long style)
    : vorn_embedded_window(parent, id, title, position, size, style), timer(this, timer_id) {
  SetBackgroundColour(*wxBLACK);

  bar = new progress_bar(this, wxID_ANY, "Downloader progress bar");
  bar->set_empty_colour(32, 32, 32);
  bar->set_fill_colour(128, 128, 128);
  bar->set_geometry(10, 280, 460, 10);
  bar->Show();

  // The status lines are added from the event loop, once the window has been
  // shown: making them and measuring their font load the desktop's font,
  // which showing the window does not need. On X11 that comes before the
  // first paint, which waits for the server to map the window and say so;
  // under Wayland the toolkit may draw a first frame without them.
  CallAfter(&launcher_mw::add_status_lines);

  options_view = 0;
  elapsed_ms = 0;
  launcher_update_cycle().watch(this, [this] { on_cycle_change(); });
  window_constructed = 1;
  timer.Start(tick_ms, wxTIMER_CONTINUOUS);
  SetFocus();
}

launcher_mw::~launcher_mw() { launcher_update_cycle().unwatch(this); }

void launcher_mw::add_status_lines() {
  if (status_line_1 != nullptr) return;
  int y = 230;
  for (wxStaticText **line : {&status_line_1, &status_line_2, &status_line_3}) {
    // Until the first state they show the panel's title, which is its name.
    *line = new wxStaticText(this, wxID_ANY, GetName(), wxDefaultPosition, wxDefaultSize,
                             wxST_NO_AUTORESIZE);
    (*line)->Move(10, y);
    (*line)->SetSize(wxDefaultCoord, wxDefaultCoord, 460, 15, wxSIZE_USE_EXISTING);
    y += 15;
  }
  fit_status_font();
  // A state that came before the lines is shown now.
  if (display_wanted_) update_display();
}

void launcher_mw::fit_status_font() {
  // The lines are 15 pixels apart and the bar sits right below them, so their
  // text is sized in pixels, the largest that fits, in the desktop's face. A
  // point size would follow the desktop's DPI and text scaling, also when
  // they change while the splash is up, and cut the descenders or whole
  // lines; an absolute pixel size follows neither.
  const std::string face = desktop_font_family();
  int pixels = status_text_height;
  while (pixels > min_status_text_height &&
         text_line_height(*status_line_1, face, pixels) > status_text_height)
    --pixels;
  bool set = true;
  for (wxStaticText *line : {status_line_1, status_line_2, status_line_3})
    set = set_pixel_font(*line, face, pixels) && set;
  if (debug_level > 2) {
    debug_log(set ? "Status lines in '%s' at %d pixels.\n"
                  : "Status lines left in the desktop's font: not GTK labels ('%s', %d pixels).\n",
              face.c_str(), pixels);
  }
}

void launcher_mw::refresh(bool) { Refresh(false); }

void launcher_mw::draw(vorn_bitmap &backing_bitmap) {
  // Made for the first paint rather than with the window: turning the picture
  // into the toolkit's bitmap takes a few milliseconds that showing the window
  // does not need.
  if (background_bitmap == nullptr) background_bitmap = new vorn_bitmap(startup_warmup::picture());
  backing_bitmap.DrawBitmapUseAlpha(*background_bitmap, 0, 0);
}

void launcher_mw::update_display() {
  if (status_line_1 == nullptr) {
    display_wanted_ = true;
    return;
  }
  for (wxStaticText *line : {status_line_1, status_line_2, status_line_3}) {
    line->SetForegroundColour(*wxWHITE);
  }
  const bool beta = get_beta_test_enable() != 0;
  const update_cycle &cycle = launcher_update_cycle();
  bounded_text line_1;
  // The run's notice first (a server it waits for, a disk that is too full);
  // while a download runs the line tells its amount, rate and time left, in
  // beta mode in place of the configuration directory.
  if (!cycle.notice().empty()) {
    line_1.append(cycle.notice().c_str());
  } else if (!cycle.detail().empty()) {
    line_1.append(cycle.detail().c_str());
  } else if (beta) {
    line_1.append("Config Dir: ");
    line_1.append(vorn_client_get_config_directory());
  }
  bounded_text line_2;
  char line_3[256] = "";
  if (!options_view) {
    line_2.append(beta ? "(beta test mode - press 'escape' for options)"
                       : "(press 'escape' for options)");
    const double v = bar->value;
    if (v > 0) {
      std::snprintf(line_3, sizeof line_3, "Downloading - %.1f%%", v);
    } else if (cycle.started()) {
      std::snprintf(line_3, sizeof line_3, "Checking for updates...");
    }
  } else {
    line_2.append("Launcher Version: ");
    line_2.append(launcher_version_text);
    if (beta) line_2.append(" - beta test mode enabled");
    std::snprintf(line_3, sizeof line_3, "%s",
                  beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                       : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
  }
  status_line_1->SetLabel(wxString(line_1.c_str()));
  status_line_2->SetLabel(wxString(line_2.c_str()));
  status_line_3->SetLabel(wxString(line_3));
}

void launcher_mw::on_cycle_change() {
  bar->set_value(launcher_update_cycle().percent());
  update_display();
}

void launcher_mw::OnTimer(wxTimerEvent &) {
  if (!window_constructed) {
    if (debug_level > 0) debug_log("launcher_mw::OnTimer() - constructor not finished?\n");
    return;
  }
  boot_tick(this);
}

void launcher_mw::OnKeyDown(wxKeyEvent &event) {
  switch (event.GetKeyCode()) {
    case key_escape:
      options_view = !options_view;
      update_display();
      break;
    case key_b:
      toggle_beta();
      break;
    case key_q:
      quit_launcher(0);
    default:
      break;
  }
  event.Skip();
}

void launcher_mw::toggle_beta() {
  set_beta_test_enable(get_beta_test_enable() == 0 ? 1 : 0);
  update_display();
  // A run in progress (or none yet) picks the new setting up at the boot.
  update_cycle &cycle = launcher_update_cycle();
  if (!cycle.finished()) return;
  // A finished run: fetch again for the new setting, holding the boot back.
  // Without the lock the next tick retries, and soon gives up.
  if (cycle.take_lock()) {
    if (debug_level > 1) debug_log("OnTimer(), late start of updater thread.\n");
    cycle.start();
  }
}

void launcher_mw::toggle_options() {
  options_view = !options_view;
  update_display();
}

launcher_frame::launcher_frame(const wxString &title, const wxPoint &position, const wxSize &size)
    : vorn_frame(nullptr, wxID_ANY, title, position, size,
                 wxBORDER_NONE | wxWANTS_CHARS | wxCLIP_CHILDREN),
      panel(this, wxID_ANY, title, position, size, wxBORDER_NONE),
      content_size_(size) {
  // The splash has one size. Said as min = max size hints, it also tells a
  // tiling window manager (i3, sway) to float it rather than tile it.
  set_one_size(*this, size.GetWidth(), size.GetHeight());
  announce_own_decorations(*this);
  Bind(wxEVT_SIZE, &launcher_frame::OnSize, this);
  Bind(wxEVT_CLOSE_WINDOW, &launcher_frame::OnClose, this);
}

void launcher_frame::OnClose(wxCloseEvent &event) {
  launcher_update_cycle().quit_if_running();
  // No run under way: the frame goes, and with it the event loop.
  event.Skip();
}

void launcher_frame::OnSize(wxSizeEvent &event) {
  event.Skip();
  if (GetClientSize() == content_size_ || size_repairs_ >= max_size_repairs) return;
  ++size_repairs_;
  SetClientSize(content_size_);
}
