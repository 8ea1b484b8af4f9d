#include "launcher/desktop_gtk.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace {

void announce_on(GtkWidget *widget) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow *window = gtk_widget_get_window(widget);
  if (window != nullptr && GDK_IS_WAYLAND_WINDOW(window)) gdk_wayland_window_announce_csd(window);
#else
  (void)widget;
#endif
}

// GTK announces server-side decorations while it realizes an undecorated
// window; this runs after it, so the compositor hears ours last.
void on_realize(GtkWidget *widget, gpointer) { announce_on(widget); }

PangoFontDescription *pixel_font(const std::string &face, int pixels) {
  PangoFontDescription *font = pango_font_description_new();
  pango_font_description_set_family(font, face.c_str());
  pango_font_description_set_absolute_size(font, static_cast<double>(pixels) * PANGO_SCALE);
  return font;
}

}  // namespace

void announce_own_decorations(wxTopLevelWindow &frame) {
  GtkWidget *widget = static_cast<GtkWidget *>(frame.GetHandle());
  if (widget == nullptr) return;
  if (gtk_widget_get_realized(widget)) announce_on(widget);
  // A window that is unrealized and realized again (hidden and shown) makes a
  // new native window, which needs the announcement again.
  g_signal_connect_after(widget, "realize", G_CALLBACK(on_realize), nullptr);
}

void set_one_size(wxTopLevelWindow &frame, int width, int height) {
  GtkWidget *widget = static_cast<GtkWidget *>(frame.GetHandle());
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return;
  // Given to GTK, not through the toolkit's own size hints: those count the
  // decorations the toolkit expects, and a manager that misreports them
  // (xfwm4 answers the frame-extents request as if the window had a title
  // bar) would make the splash smaller than its picture for good.
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

std::string desktop_font_family() {
  gchar *name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  std::string family;
  if (name != nullptr) {
    PangoFontDescription *font = pango_font_description_from_string(name);
    if (const char *f = pango_font_description_get_family(font)) family = f;
    pango_font_description_free(font);
    g_free(name);
  }
  return family.empty() ? "Sans" : family;
}

int text_line_height(wxWindow &window, const std::string &face, int pixels) {
  GtkWidget *widget = static_cast<GtkWidget *>(window.GetHandle());
  if (widget == nullptr) return 0;
  // Ascenders, descenders and brackets: the tallest a line of ours gets.
  PangoLayout *layout = gtk_widget_create_pango_layout(widget, "(Qgjpy|)");
  PangoFontDescription *font = pixel_font(face, pixels);
  pango_layout_set_font_description(layout, font);
  int height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &height);
  pango_font_description_free(font);
  g_object_unref(layout);
  return height;
}

bool set_pixel_font(wxWindow &label, const std::string &face, int pixels) {
  GtkWidget *widget = static_cast<GtkWidget *>(label.GetHandle());
  if (widget == nullptr || !GTK_IS_LABEL(widget)) return false;
  // A label's attributes outlast changes of its text and override the font
  // its style gives it, which is what follows the desktop's DPI.
  PangoFontDescription *font = pixel_font(face, pixels);
  PangoAttrList *attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_font_desc_new(font));
  gtk_label_set_attributes(GTK_LABEL(widget), attributes);
  pango_attr_list_unref(attributes);
  pango_font_description_free(font);
  return true;
}
