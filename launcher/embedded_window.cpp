/*
 * Implements the backing-bitmap window and the progress bar on top of it. Each paint has the
 * subclass redraw the whole bitmap, which is then copied to the screen. The animation registry is
 * a singly linked list threaded through next_animated, with its head in a file-local pointer. The
 * progress bar repaints only when its value differs from the one it last drew.
 */
#include "launcher/embedded_window.h"

#include <wx/dcclient.h>

#include <algorithm>

#include "support/debug_log.h"

namespace {

// Head of the registry list; registering pushes onto the front, so animate_windows visits the
// newest window first.
vorn_embedded_window *animated_windows = nullptr;

// Turns 0 or -1 (the toolkit's default size) into 1, so no vorn_bitmap is ever made with a side
// below 1.
int at_least_one(int n) { return n > 0 ? n : 1; }

}  // namespace

wxBEGIN_EVENT_TABLE(vorn_embedded_window, wxWindow) EVT_PAINT(vorn_embedded_window::OnPaint)
    EVT_SIZE(vorn_embedded_window::OnSize)
        EVT_ERASE_BACKGROUND(vorn_embedded_window::OnEraseBackground) wxEND_EVENT_TABLE()

            vorn_embedded_window::vorn_embedded_window(wxWindow *parent, wxWindowID id,
                                                       const wxString &name,
                                                       const wxPoint &position, const wxSize &size,
                                                       long style)
    : wxWindow(parent, id, position, size, style, name),
      backing(new vorn_bitmap(at_least_one(size.x), at_least_one(size.y))) {}

vorn_embedded_window::~vorn_embedded_window() {
  // A destroyed window must not be called back by the next tick.
  unregister_animation(this);
  delete backing;
}

// The base version logs and returns 0, so a window registered without overriding this is dropped
// on its first tick.
int vorn_embedded_window::animation_callback(int) {
  if (debug_level > 0) {
    debug_log(
        "Error in vorn_embedded_window::animation_callback(), this handler should never be "
        "called.\n");
  }
  return 0;
}

// Compares against the window's size before SetSize changes it, which is why callers run this
// first; the old bitmap is freed before its replacement is made.
bool vorn_embedded_window::resize_backing(int width, int height) {
  const wxSize current = GetSize();
  if (current.x == width && current.y == height) return false;
  delete backing;
  backing = new vorn_bitmap(width, height);
  return true;
}

void vorn_embedded_window::set_geometry(int x, int y, int width, int height) {
  width = at_least_one(width);
  height = at_least_one(height);
  const bool changed = resize_backing(width, height);
  SetSize(x, y, width, height, wxSIZE_AUTO);
  refresh(changed);
}

void vorn_embedded_window::set_size(int width, int height) {
  width = at_least_one(width);
  height = at_least_one(height);
  const bool changed = resize_backing(width, height);
  SetSize(width, height);
  refresh(changed);
}

void vorn_embedded_window::redraw() { refresh(true); }

void vorn_embedded_window::OnPaint(wxPaintEvent &) {
  wxPaintDC dc(this);  // needed in every paint handler, drawing or not
  if (IsShown()) {
    draw(*backing);
    dc.DrawBitmap(*backing, 0, 0, false);
  }
}

void vorn_embedded_window::OnSize(wxSizeEvent &) {}

void vorn_embedded_window::OnEraseBackground(wxEraseEvent &) {}

void vorn_embedded_window::register_animation(vorn_embedded_window *window) {
  // Skipping a window already listed matters: pushing it again would link it to itself and loop
  // the list.
  for (vorn_embedded_window *w = animated_windows; w != nullptr; w = w->next_animated) {
    if (w == window) return;
  }
  window->next_animated = animated_windows;
  animated_windows = window;
}

void vorn_embedded_window::unregister_animation(vorn_embedded_window *window) {
  // Walking pointers to links makes removing the head the same step as removing any other node; a
  // window not in the list is left alone, which the destructor relies on.
  for (vorn_embedded_window **link = &animated_windows; *link != nullptr;
       link = &(*link)->next_animated) {
    if (*link == window) {
      *link = window->next_animated;
      window->next_animated = nullptr;
      return;
    }
  }
}

void vorn_embedded_window::animate_windows(int elapsed_ms) {
  vorn_embedded_window *w = animated_windows;
  while (w != nullptr) {
    vorn_embedded_window *next = w->next_animated;  // the callback may unregister w
    if (w->animation_callback(elapsed_ms) == 0) unregister_animation(w);
    w = next;
  }
}

progress_bar::progress_bar(wxWindow *parent, wxWindowID id, const wxString &name)
    : vorn_embedded_window(parent, id, name, wxDefaultPosition, wxSize(20, 20), wxBORDER_NONE) {}

void progress_bar::set_fill_colour(int red, int green, int blue) {
  fill_colour = {red, green, blue};
}

void progress_bar::set_empty_colour(int red, int green, int blue) {
  empty_colour = {red, green, blue};
}

void progress_bar::set_value(double percent) {
  value = percent;
  refresh_if_changed();
}

void progress_bar::refresh_if_changed() {
  // drawn_value starts at -1, so the first set_value repaints even at 0.
  if (value != drawn_value) refresh(true);
}

void progress_bar::refresh(bool) { Refresh(false); }

void progress_bar::draw(vorn_bitmap &bitmap) {
  const wxSize inside = GetClientSize();
  const int w = inside.x;
  const int h = inside.y;
  const double current = value;
  // Truncated toward zero, then kept on the bar (a NaN fills nothing).
  const double done = w * current / 100.0f;
  // With w = 200 and value 37.4, done is 74.8 and d is 74: columns 0 to 73 filled, 74 to 199
  // empty; value 150 gives 300, capped at 200.
  int d = done > 0 ? static_cast<int>(std::min(done, static_cast<double>(w))) : 0;
  d = std::min(std::max(d, 0), w);
  if (d > 0) bitmap.DrawFilledRectangle(0, 0, d - 1, h - 1, fill_colour);
  if (d < w) bitmap.DrawFilledRectangle(d, 0, w - 1, h - 1, empty_colour);
  drawn_value = current;
}
