// What the splash asks of the desktop through GTK itself, where the toolkit
// has no call for it: no decorations from a Wayland compositor, and status
// text whose size is pixels, not points.
//
// A frame without a border of its own makes GTK ask a Wayland compositor for
// server-side decorations, and compositors that honour the request (sway,
// KWin) put a title bar and border around the splash. Announcing client-side
// decorations instead leaves the window as it is; on X11, and on compositors
// without the decoration protocol, the call does nothing.
//
// A point size follows the desktop's DPI and text scaling, also when they
// change while the splash is up; the status lines have fixed 15-pixel boxes,
// so their text is set at an absolute pixel size that neither can move.
//
// Everything here is for the GUI thread. The windows passed in stay owned by
// the toolkit's window tree.
#ifndef VIRELAN_LAUNCHER_DESKTOP_GTK_H
#define VIRELAN_LAUNCHER_DESKTOP_GTK_H

#include <wx/toplevel.h>
#include <wx/window.h>

#include <string>

// Asks a Wayland compositor to leave `frame` undecorated, now if its native
// window exists, else as soon as it is made.
void announce_own_decorations(wxTopLevelWindow &frame);

// Tells the window manager and the compositor that `frame` is `width` by
// `height` at least and at most, in the size hints of its native window. A
// tiling manager floats a window whose hints say it has one size.
void set_one_size(wxTopLevelWindow &frame, int width, int height);

// The family of the desktop's interface font ("Cantarell" from
// "Cantarell 11"), or "Sans" when the desktop names none.
std::string desktop_font_family();

// The height in pixels of a line of `face` at an absolute size of `pixels`,
// ascent and descent, as `window` lays text out.
int text_line_height(wxWindow &window, const std::string &face, int pixels);

// Sets the text of `label` (a static text control) in `face` at exactly
// `pixels`, whatever the DPI or text scaling. False when the control is not a
// GTK label, which leaves its font as it was.
bool set_pixel_font(wxWindow &label, const std::string &face, int pixels);

#endif  // VIRELAN_LAUNCHER_DESKTOP_GTK_H
