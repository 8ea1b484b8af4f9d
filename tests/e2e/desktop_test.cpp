// The splash on the desktops players have, not only on a bare X server: the
// real launcher under openbox, xfwm4, mutter and i3 (X11) and under the
// Wayland compositors weston, sway and KWin, each started by the test with
// another application's window focused first. For every desktop: exactly
// 480x300 of content, no decorations from the manager or the compositor,
// centred where the system lets an application place windows, keys that reach
// the splash without a click, and status lines whose text is never cut, also
// when the desktop changes its text size while the splash is up.
//
// The update server's port is held by a listener that never answers, so the
// splash stays up on "Checking for updates..." while the test looks at it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "e2e/launcher_harness.h"

namespace {

using e2e::launcher_process;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

constexpr int splash_width = 480;
constexpr int splash_height = 300;
// The bar's place in the splash and its empty colour.
constexpr int bar_x = 10, bar_y = 280, bar_width = 460, bar_height = 10;
// The three status lines' boxes: x 10, width 460, 15 rows each from row 230.
constexpr int line_x = 10, line_width = 460, first_line_y = 230, line_height = 15;
// A pixel this bright (grey level) is the status lines' white text: nothing
// behind the lines in the picture comes near it.
constexpr int ink_level = 120;

// In CI a missing program is a failure, elsewhere the test is skipped.
#define REQUIRE_PROGRAM(name)                                                    \
  do {                                                                           \
    if (std::system("command -v " name " >/dev/null 2>&1") != 0) {               \
      VIRELAN_MISSING_PEER(name " is not installed (scripts/deps installs it)"); \
    }                                                                            \
  } while (0)

struct rgb {
  int r, g, b;
  bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream &operator<<(std::ostream &out, const rgb &c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

bool near(const rgb &a, const rgb &b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// An image's pixels, read once through ImageMagick.
class picture {
 public:
  bool load(const std::string &file) {
    const std::string size = e2e::output_of("identify -format '%w %h' '" + file + "' 2>/dev/null");
    if (std::sscanf(size.c_str(), "%d %d", &width_, &height_) != 2) return false;
    pixels_ = e2e::output_of("convert '" + file + "' -depth 8 rgb:- 2>/dev/null");
    return pixels_.size() == static_cast<std::size_t>(width_) * height_ * 3;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(pixels_.data()) + (y * width_ + x) * 3;
    return {p[0], p[1], p[2]};
  }
  bool ink(int x, int y) const {
    const rgb c = at(x, y);
    return (c.r * 30 + c.g * 59 + c.b * 11) / 100 >= ink_level;
  }

  // Where the splash's top-left corner is: found by its empty progress bar, a
  // 460x10 block of (32, 32, 32) with other colours left and right of it.
  std::optional<std::pair<int, int>> find_splash() const {
    const rgb empty{32, 32, 32};
    for (int y = 0; y + bar_height <= height_; ++y) {
      int run = 0;
      for (int x = 0; x < width_; ++x) {
        run = at(x, y) == empty ? run + 1 : 0;
        if (run != bar_width || at(x + 1, y) == empty) continue;
        const int left = x - bar_width + 1;
        bool block = true;
        for (int dy = 0; dy < bar_height && block; ++dy)
          block = at(left, y + dy) == empty && at(x, y + dy) == empty;
        if (block && !(at(left, y - 1) == empty)) return std::pair{left - bar_x, y - bar_y};
      }
    }
    return std::nullopt;
  }

 private:
  int width_ = 0, height_ = 0;
  std::string pixels_;
};

// A program of the test's (a window manager, a compositor, another
// application) in a process group of its own, so that whatever it starts goes
// with it.
class background_program {
 public:
  background_program() = default;
  ~background_program() { stop(); }
  background_program(const background_program &) = delete;
  background_program &operator=(const background_program &) = delete;

  bool start(const std::vector<std::string> &args, const std::vector<std::string> &environment,
             const std::string &log, const std::string &directory = "") {
    std::vector<std::string> a(args), e(environment);
    std::vector<char *> argv, envp;
    for (std::string &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string &s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (!eventually(3, [&] { return waitpid(pid_, nullptr, WNOHANG) != 0; })) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    kill(-pid_, SIGKILL);  // whatever of the group is left
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// What a desktop is made of and how the test reaches into it.
enum class session_kind {
  x11,               // an X11 window manager on an Xvfb of the test's
  wayland_headless,  // weston without a screen
  wayland_nested,    // weston in an Xvfb window, which takes the keys
  sway,              // sway without a screen, run by an unprivileged user
  kwin,              // KDE's kwin_wayland on a virtual screen
};

struct desktop_case {
  const char *name;
  session_kind kind;
  std::vector<std::string> manager;  // the command that starts the manager (X11)
  const char *program;               // the program that must be installed
  const char *config;  // the manager's configuration file ("@config" in `manager`), or null
};

bool wayland(session_kind kind) { return kind != session_kind::x11; }

// The user a compositor that refuses root runs as: this process's own when it
// is not root, else a system user made for the tests once. "" when there is
// none (`why` says why).
std::string unprivileged_user(std::string *why) {
  if (geteuid() != 0) {
    const passwd *me = getpwuid(geteuid());
    return me != nullptr ? me->pw_name : "";
  }
  const char *name = "virelan-desktop";
  if (getpwnam(name) == nullptr &&
      std::system((std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                   name + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    *why = std::string("cannot make the user ") + name + " that sway runs as (useradd failed)";
    return "";
  }
  return name;
}

std::string case_name(const testing::TestParamInfo<desktop_case> &info) { return info.param.name; }
void PrintTo(const desktop_case &desktop, std::ostream *out) { *out << desktop.name; }

// One desktop session: a display, its manager, another application focused,
// and the launcher in a temporary HOME.
class desktop_session {
 public:
  explicit desktop_session(const desktop_case &desktop) : desktop_(desktop) {
    chmod(runtime_.path().c_str(), 0700);
  }

  // Starts the display and its manager and focuses another application's
  // window; "" when all went well, else what did not.
  std::string start() {
    if (desktop_.config != nullptr) write_file(runtime_ / "manager.cfg", desktop_.config);
    if (desktop_.kind == session_kind::x11 || desktop_.kind == session_kind::wayland_nested) {
      xvfb_ = std::make_unique<e2e::xvfb_display>();
      if (xvfb_->name().empty()) return "Xvfb did not start";
    }
    switch (desktop_.kind) {
      case session_kind::x11:
        return start_x11_manager();
      case session_kind::sway:
        return start_sway();
      case session_kind::kwin:
        return start_kwin();
      default:
        return start_weston();
    }
  }

  // The launcher with `args`; extra "NAME=value" entries for its environment.
  void start_launcher(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    e2e::launch_options options;
    options.args = std::move(args);
    options.home = home_.path();
    options.working_directory = home_.path();
    options.environment = std::move(environment);
    if (!wayland(desktop_.kind)) {
      options.display = xvfb_->name();
    } else {
      options.environment.push_back("GDK_BACKEND=wayland");
      options.environment.push_back("WAYLAND_DISPLAY=" + wayland_socket_);
      options.environment.push_back("XDG_RUNTIME_DIR=" + runtime_.path());
    }
    launcher_ = std::make_unique<launcher_process>(options);
  }
  launcher_process &launcher() { return *launcher_; }

  // The whole screen as the player sees it.
  bool screenshot(picture *shot) const {
    const std::string file = shots_ / "screen.png";
    std::remove(file.c_str());
    if (!wayland(desktop_.kind)) {
      x("import -window root '" + file + "'");
    } else if (desktop_.kind == session_kind::sway) {
      e2e::output_of(wayland_env() + " grim '" + file + "' 2>/dev/null");
    } else {
      // weston-screenshooter writes wayland-screenshot-<time>.png where it runs.
      e2e::output_of("cd '" + shots_.path() + "' && rm -f wayland-screenshot-*.png && " +
                     wayland_env() + " weston-screenshooter >/dev/null 2>&1 && mv " +
                     "wayland-screenshot-*.png screen.png 2>/dev/null");
    }
    return shot->load(file);
  }
  // A screenshot with the splash in it; its top-left corner in `at`.
  bool splash_shot(picture *shot, std::pair<int, int> *at) const {
    // Generous: a sanitizer build starts slowly on a busy machine.
    return eventually(60, [&] {
      if (!screenshot(shot)) return false;
      const auto found = shot->find_splash();
      if (found) *at = *found;
      return found.has_value();
    });
  }

  // Types `key` (a key name of xdotool's, which are X keysym names) into
  // whatever has the keyboard focus: on X11 the focused window, under the
  // nested compositor the client that the compositor focused, under sway the
  // focused client, through sway's virtual keyboard.
  void type(const std::string &key) const {
    if (desktop_.kind == session_kind::sway) {
      e2e::output_of(wayland_env() + " wtype -k " + key + " 2>/dev/null");
    } else {
      x("xdotool key " + key);
    }
  }

  // What sway's layout tree says of the window named `name` ("" for the
  // focused one): its name, type, border and place as sorted JSON, or "".
  std::string sway_node(const std::string &name) const {
    return e2e::output_of(wayland_env() + " SWAYSOCK='" + sway_socket_ +
                          "' swaymsg -t get_tree -r 2>/dev/null | python3 -c '" + R"(
import json, sys
def walk(n):
    if n.get("pid") and (n.get("name") == sys.argv[1] or (not sys.argv[1] and n.get("focused"))):
        return n
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        found = walk(c)
        if found:
            return found
try:
    node = walk(json.load(sys.stdin))
    if node:
        print(json.dumps({k: node[k] for k in ("name", "type", "border", "rect")}, sort_keys=True))
except ValueError:
    pass
)" + "' '" + name + "'");
  }

  // What i3's layout tree says of the window named `name`: "<floating>
  // <border> <width> <height>", or "".
  std::string i3_node(const std::string &name) const {
    return x("i3-msg -t get_tree | python3 -c '" + std::string(R"(
import json, sys
def walk(n):
    if n.get("name") == sys.argv[1]:
        r = n["rect"]
        print(n["floating"], n["border"], r["width"], r["height"])
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))
)") + "' '" + name +
             "'");
  }

  // Where KWin has the launcher's window, frame included: "x,y widthxheight",
  // or "" when it has none. Asked through KWin's scripting interface, whose
  // print() goes to the compositor's log.
  std::string kwin_frame() {
    const std::string marker = "virelan-" + std::to_string(++kwin_queries_);
    write_file(runtime_ / "query.js",
               "const list = workspace.clientList();\n"
               "for (let i = 0; i < list.length; ++i) {\n"
               "  const g = list[i].frameGeometry;\n"
               "  if (list[i].caption == 'Virelan Launcher')\n"
               "    print('" +
                   marker +
                   " ' + g.x + ',' + g.y + ' ' + g.width + 'x' + g.height);\n"
                   "}\n");
    const std::string bus = "DBUS_SESSION_BUS_ADDRESS='" + kwin_bus() + "' ";
    const std::string id =
        e2e::output_of(bus + "dbus-send --session --print-reply --dest=org.kde.KWin /Scripting " +
                       "org.kde.kwin.Scripting.loadScript string:'" + runtime_ / "query.js" +
                       "' string:" + marker + " 2>/dev/null | awk '/int32/ {print $2}'");
    e2e::output_of(bus + "dbus-send --session --print-reply --dest=org.kde.KWin /" +
                   id.substr(0, id.find('\n')) + " org.kde.kwin.Script.run >/dev/null 2>&1");
    std::string frame;
    eventually(5, [&] {
      const std::string log = manager_log();
      const std::size_t at = log.find(marker + " ");
      if (at == std::string::npos) return false;
      frame = log.substr(at + marker.size() + 1);
      frame = frame.substr(0, frame.find('\n'));
      return true;
    });
    return frame;
  }

  // The launcher's X11 window, or "".
  std::string splash_window() const {
    const std::string id = x("xdotool search --onlyvisible --name '^Virelan Launcher$' | head -1");
    return id.substr(0, id.find('\n'));
  }
  std::string x(const std::string &command) const {
    return e2e::output_of("DISPLAY=" + xvfb_->name() + " " + command + " 2>/dev/null");
  }
  std::string beta_in_file() const {
    const std::string path = home_ / ".Virelan/launcher.cfg";
    const std::string text = testing_support::path_exists(path) ? read_file(path) : "";
    const std::size_t at = text.find("<beta_test_enable>");
    return at == std::string::npos ? "?" : text.substr(at + 18, 1);
  }
  const temp_dir &home() const { return home_; }
  // The X display's name ("" under a compositor without one).
  std::string display() const { return xvfb_ ? xvfb_->name() : ""; }
  std::string log() const {
    const std::string path = home_ / ".Virelan/torvane_launcher_log.txt";
    return testing_support::path_exists(path) ? read_file(path) : "(no log)";
  }
  std::string manager_log() const {
    return testing_support::path_exists(runtime_ / "manager.log")
               ? read_file(runtime_ / "manager.log")
               : "";
  }

 private:
  std::vector<std::string> base_environment() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + runtime_.path(),
                                    "XDG_RUNTIME_DIR=" + runtime_.path(), "LC_ALL=C.UTF-8",
                                    "NO_AT_BRIDGE=1"};
    if (xvfb_) env.push_back("DISPLAY=" + xvfb_->name());
    return env;
  }
  std::string wayland_env() const {
    return "WAYLAND_DISPLAY=" + wayland_socket_ + " XDG_RUNTIME_DIR='" + runtime_.path() + "'";
  }
  std::string kwin_bus() const {
    const std::string path = runtime_ / "bus";
    std::string bus = testing_support::path_exists(path) ? read_file(path) : "";
    return bus.substr(0, bus.find('\n'));
  }

  std::string start_x11_manager() {
    std::vector<std::string> command = desktop_.manager;
    for (std::string &arg : command)
      if (arg == "@config") arg = runtime_ / "manager.cfg";
    if (!manager_.start(command, base_environment(), runtime_ / "manager.log"))
      return "the window manager did not start";
    // A manager announces itself on the root window once it runs.
    if (!eventually(20, [&] {
          return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        }))
      return "the window manager did not come up: " + manager_log();
    other_.start({"xmessage", "-center", "another application"}, base_environment(),
                 runtime_ / "other.log");
    // Managers focus a new window when they are ready to; one that has just
    // come up may not yet be, so the window is also asked for through the
    // manager (_NET_ACTIVE_WINDOW), as a click on it in a task bar would.
    if (!eventually(20, [&] {
          if (x("xdotool getactivewindow getwindowname").find("xmessage") != std::string::npos)
            return true;
          x("xdotool search --onlyvisible --name '^xmessage$' windowactivate");
          return false;
        }))
      return "the other application's window was never focused";
    return "";
  }

  std::string start_weston() {
    // A plain background and no panel: nothing on the screen changes but what
    // the test starts.
    write_file(runtime_ / "weston.ini",
               "[core]\nidle-time=0\n[shell]\npanel-position=none\nbackground-color=0xff204060\n"
               "locking=false\n");
    std::vector<std::string> args = {"weston",
                                     "--socket=" + wayland_socket_,
                                     "--config=" + runtime_ / "weston.ini",
                                     "--use-pixman",
                                     "--idle-time=0",
                                     "--debug",
                                     "--width=1024",
                                     "--height=768"};
    args.push_back(desktop_.kind == session_kind::wayland_headless ? "--backend=headless-backend.so"
                                                                   : "--backend=x11-backend.so");
    if (!manager_.start(args, base_environment(), runtime_ / "manager.log"))
      return "weston did not start";
    if (!eventually(20, [&] {
          return testing_support::path_exists(runtime_ / wayland_socket_) &&
                 e2e::output_of(wayland_env() + " weston-info 2>/dev/null | head -1") != "";
        }))
      return "weston did not come up: " + manager_log();
    if (desktop_.kind == session_kind::wayland_nested) {
      // The compositor's window (the only top-level of its X server) gets the
      // X server's keyboard once, before any client starts: weston hands the
      // keys on to the client it focuses.
      const std::string id =
          x("xwininfo -root -children | awk '/Weston Compositor/ {print $1; exit}'");
      x("xdotool windowfocus --sync " + id.substr(0, id.find('\n')));
      // Another client first, which takes the keyboard focus.
      std::vector<std::string> env = base_environment();
      env.push_back("WAYLAND_DISPLAY=" + wayland_socket_);
      other_.start({"weston-flower"}, env, runtime_ / "other.log");
      picture shot;
      const rgb desk{0x20, 0x40, 0x60};
      // Shown once far more of the screen changed than the pointer covers,
      // and the same in two screenshots in a row: a client that maps after
      // the launcher would take the focus from it.
      int before = -1;
      if (!eventually(20, [&] {
            if (!screenshot(&shot)) return false;
            int changed = 0;
            for (int y = 0; y < shot.height(); y += 4)
              for (int x = 0; x < shot.width(); x += 4) changed += !near(shot.at(x, y), desk, 8);
            const bool settled = changed > 300 && changed == before;
            before = changed;
            return settled;
          }))
        return "the other client never showed";
    }
    return "";
  }

  // sway refuses to run as root: it runs as an unprivileged user, who owns
  // the runtime folder. It names its own socket there, without a screen and
  // without input devices; wtype types through its virtual keyboard.
  std::string start_sway() {
    std::string why;
    const std::string user = unprivileged_user(&why);
    if (user.empty()) return why;
    const passwd *account = getpwnam(user.c_str());
    if (account == nullptr || chown(runtime_.path().c_str(), account->pw_uid, account->pw_gid) != 0)
      return "cannot give the runtime folder to " + user;
    write_file(runtime_ / "sway.cfg",
               "output * bg #204060 solid_color\noutput * resolution 1280x1024\n"
               "default_border pixel 2\ndefault_floating_border pixel 2\n");
    chmod((runtime_ / "sway.cfg").c_str(), 0644);
    std::vector<std::string> command = {"env",
                                        "PATH=/usr/bin:/bin",
                                        "HOME=" + runtime_.path(),
                                        "XDG_RUNTIME_DIR=" + runtime_.path(),
                                        "WLR_BACKENDS=headless",
                                        "WLR_LIBINPUT_NO_DEVICES=1",
                                        "WLR_RENDERER=pixman",
                                        "LC_ALL=C.UTF-8",
                                        "sway",
                                        "-c",
                                        runtime_ / "sway.cfg"};
    if (geteuid() == 0) command.insert(command.begin(), {"runuser", "-u", user, "--"});
    if (!manager_.start(command, base_environment(), runtime_ / "manager.log"))
      return "sway did not start";
    if (!eventually(20, [&] {
          wayland_socket_ =
              e2e::output_of("cd '" + runtime_.path() + "' && ls wayland-? 2>/dev/null | head -1");
          wayland_socket_ = wayland_socket_.substr(0, wayland_socket_.find('\n'));
          sway_socket_ =
              e2e::output_of("ls '" + runtime_.path() + "'/sway-ipc.*.sock 2>/dev/null | head -1");
          sway_socket_ = sway_socket_.substr(0, sway_socket_.find('\n'));
          return !wayland_socket_.empty() && !sway_socket_.empty() &&
                 e2e::output_of(wayland_env() + " SWAYSOCK='" + sway_socket_ +
                                "' swaymsg -t get_outputs 2>/dev/null")
                         .find("HEADLESS") != std::string::npos;
        }))
      return "sway did not come up: " + manager_log();
    // A screen without input devices gives clients no keyboard; a virtual
    // keyboard held for the whole session gives them one from the start, as
    // a real seat would. (Each typed key comes from a second, short-lived one.)
    std::vector<std::string> env = base_environment();
    env.push_back("WAYLAND_DISPLAY=" + wayland_socket_);
    keyboard_.start({"wtype", "-s", "3600000"}, env, runtime_ / "keyboard.log");
    // Another client first, which sway focuses; the launcher must take the
    // keyboard from it.
    other_.start({"weston-flower"}, env, runtime_ / "other.log");
    if (!eventually(
            20, [&] { return sway_node("").find("\"name\": \"Flower\"") != std::string::npos; }))
      return "the other client never showed";
    return "";
  }

  // The packaged kwin_wayland carries a file capability (to raise its own
  // limits), which a container without that capability refuses to execute; a
  // copy has none. Its platform plugin only loads in a program whose name
  // ends in "kwin_wayland", hence the copy's name. Its session bus is its own.
  std::string start_kwin() {
    const std::string copy = runtime_ / "kwin_wayland";
    if (std::system(("cp /usr/bin/kwin_wayland '" + copy + "'").c_str()) != 0)
      return "cannot copy kwin_wayland";
    write_file(runtime_ / "kwin.sh",
               "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$XDG_RUNTIME_DIR/bus.new\"\n"
               "mv \"$XDG_RUNTIME_DIR/bus.new\" \"$XDG_RUNTIME_DIR/bus\"\n"
               "exec \"$XDG_RUNTIME_DIR/kwin_wayland\" --virtual --socket " +
                   wayland_socket_ +
                   " --width 1280 --height 1024 --no-lockscreen --no-global-shortcuts\n");
    std::vector<std::string> env = base_environment();
    env.push_back("QT_QPA_PLATFORM=wayland-org.kde.kwin.qpa");
    if (!manager_.start({"dbus-run-session", "--", "sh", runtime_ / "kwin.sh"}, env,
                        runtime_ / "manager.log"))
      return "kwin_wayland did not start";
    if (!eventually(30, [&] {
          return testing_support::path_exists(runtime_ / wayland_socket_) && !kwin_bus().empty() &&
                 e2e::output_of("DBUS_SESSION_BUS_ADDRESS='" + kwin_bus() +
                                "' dbus-send --session --print-reply --dest=org.kde.KWin "
                                "/Scripting org.freedesktop.DBus.Peer.Ping 2>&1")
                         .find("method return") != std::string::npos;
        }))
      return "kwin_wayland did not come up: " + manager_log();
    return "";
  }

  desktop_case desktop_;
  std::string wayland_socket_ = "virelan-test-" + std::to_string(getpid());
  std::string sway_socket_;
  int kwin_queries_ = 0;
  temp_dir runtime_;  // XDG_RUNTIME_DIR and HOME of the desktop's own programs
  temp_dir home_;     // the launcher's HOME
  temp_dir shots_;
  std::unique_ptr<e2e::xvfb_display> xvfb_;
  background_program manager_;
  background_program other_;
  background_program keyboard_;  // sway's
  std::unique_ptr<launcher_process> launcher_;
};

const desktop_case openbox{"openbox", session_kind::x11, {"openbox"}, "openbox", nullptr};
const desktop_case xfwm4{"xfwm4",
                         session_kind::x11,
                         {"dbus-run-session", "--", "xfwm4", "--compositor=off"},
                         "xfwm4",
                         nullptr};
const desktop_case mutter{"mutter",
                          session_kind::x11,
                          {"dbus-run-session", "--", "mutter", "--x11", "--replace"},
                          "mutter",
                          nullptr};
// A tiling manager: the splash floats because its size hints say it has one
// size. No bar, so the whole screen is the workspace.
const desktop_case i3{"i3",
                      session_kind::x11,
                      {"i3", "-c", "@config"},
                      "i3",
                      "font pango:DejaVu Sans 8\nfocus_on_window_activation focus\n"};
const desktop_case weston{"weston", session_kind::wayland_headless, {}, "weston", nullptr};
const desktop_case weston_keys{"weston_keys", session_kind::wayland_nested, {}, "weston", nullptr};
const desktop_case sway{"sway", session_kind::sway, {}, "sway", nullptr};
const desktop_case kwin{"kwin", session_kind::kwin, {}, "kwin_wayland", nullptr};

class DesktopTest : public testing::TestWithParam<desktop_case> {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("Xvfb");
    REQUIRE_PROGRAM("xdotool");
    REQUIRE_PROGRAM("convert");
    if (std::system(("command -v " + std::string(GetParam().program) + " >/dev/null").c_str()) !=
        0) {
      VIRELAN_MISSING_PEER(std::string(GetParam().program) +
                           " is not installed (scripts/deps installs it)");
    }
    ASSERT_TRUE(server_.listening())
        << "the update port " << VIRELAN_TEST_UPDATE_PORT << " is taken";
    session_ = std::make_unique<desktop_session>(GetParam());
    const std::string failure = session_->start();
    ASSERT_EQ(failure, "");
  }

  bool x11() const { return GetParam().kind == session_kind::x11; }

  // The X11 window: 480x300, one size, placed, no decorations asked for or
  // given, a normal window of the launcher's class.
  void expect_undecorated_x11_window(std::pair<int, int> at) const {
    const std::string id = session_->splash_window();
    ASSERT_NE(id, "");
    const std::string info = session_->x("xwininfo -id " + id);
    EXPECT_NE(info.find("Width: " + std::to_string(splash_width) + "\n"), std::string::npos)
        << info;
    EXPECT_NE(info.find("Height: " + std::to_string(splash_height) + "\n"), std::string::npos)
        << info;
    expect_one_size(id);
    if (GetParam().name != std::string("i3")) {
      // Centred on the 1280x1024 screen.
      EXPECT_EQ(at, (std::pair{(1280 - splash_width) / 2, (1024 - splash_height) / 2}));
    } else {
      // Floated by i3 for its fixed size, without a border. i3 places a
      // floating window itself, whatever the program asks.
      EXPECT_EQ(session_->i3_node("Virelan Launcher"), "auto_on none 480 300\n");
    }
    EXPECT_TRUE(e2e::asks_for_no_decorations(session_->x("xprop -id " + id + " _MOTIF_WM_HINTS")));
    // And none given: the manager's frame is empty where it says.
    const std::string extents = session_->x("xprop -id " + id + " _NET_FRAME_EXTENTS");
    if (extents.find("= ") != std::string::npos) {
      EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
    }
    // A normal window, shown in task bars and window switchers.
    const std::string type = session_->x("xprop -id " + id + " _NET_WM_WINDOW_TYPE _NET_WM_STATE");
    EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << type;
    EXPECT_EQ(type.find("SKIP_TASKBAR"), std::string::npos) << type;
    EXPECT_NE(session_->x("xprop -id " + id + " WM_CLASS")
                  .find("\"virelan-launcher\", \"virelan-launcher\""),
              std::string::npos);
  }

  // Under a compositor: the desktop's own background all around the splash,
  // so no decorations and no shadow were drawn (weston draws what the client
  // gives it); under sway also what sway says of the window.
  void expect_undecorated_on_wayland(const picture &shot, std::pair<int, int> at,
                                     int tolerance) const {
    const auto [left, top] = at;
    if (GetParam().kind == session_kind::sway) {
      // Floating, centred on the output, and drawn by nobody but the client:
      // sway puts no title bar or border on a window that decorates itself.
      EXPECT_EQ(
          session_->sway_node("Virelan Launcher"),
          R"({"border": "csd", "name": "Virelan Launcher", )"
          R"("rect": {"height": 300, "width": 480, "x": 400, "y": 362}, "type": "floating_con"})"
          "\n");
      EXPECT_EQ(at, (std::pair{400, 362}));
    }
    const rgb desk{0x20, 0x40, 0x60};
    for (int i = 0; i < splash_width; i += 48) {
      EXPECT_PRED3(near, shot.at(left + i, top - 1), desk, tolerance) << "above, " << i;
      EXPECT_PRED3(near, shot.at(left + i, top + splash_height), desk, tolerance) << "below, " << i;
    }
    for (int i = 0; i < splash_height; i += 30) {
      EXPECT_PRED3(near, shot.at(left - 1, top + i), desk, tolerance) << "left, " << i;
      EXPECT_PRED3(near, shot.at(left + splash_width, top + i), desk, tolerance) << "right, " << i;
    }
  }

  // The window's WM_NORMAL_HINTS say 480x300 is its least and its most.
  void expect_one_size(const std::string &id) const {
    const std::string hints = session_->x("xprop -id " + id + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 480 by 300"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 480 by 300"), std::string::npos) << hints;
  }

  // The picture as drawn: opaque, each channel value * 255 >> 8.
  static rgb drawn(const picture &background, int x, int y) {
    const rgb c = background.at(x, y);
    return {c.r * 255 >> 8, c.g * 255 >> 8, c.b * 255 >> 8};
  }

  e2e::silent_update_server server_{VIRELAN_TEST_UPDATE_PORT};
  std::unique_ptr<desktop_session> session_;
};

// The splash is the whole picture, 480x300, with the bar at its foot and no
// frame, title bar or shadow around it; on X11 it is centred on the screen.
TEST_P(DesktopTest, ShowsTheWholeSplashUndecorated) {
  session_->start_launcher({});
  picture shot;
  std::pair<int, int> at;
  ASSERT_TRUE(session_->splash_shot(&shot, &at))
      << "no splash on the screen\nlog: " << session_->log()
      << "\nstderr: " << session_->launcher().standard_error();
  const auto [left, top] = at;

  picture background;
  ASSERT_TRUE(
      background.load(std::string(VIRELAN_SOURCE_DIR) + "/launcher/artwork/background.png"));
  // The picture's corners and middle are where they belong. The compositor's
  // renderer may round a channel by a step or two.
  const int tolerance = x11() ? 0 : 3;
  for (const auto &[px, py] :
       {std::pair{1, 1}, {478, 1}, {1, 298}, {478, 298}, {240, 60}, {414, 122}})
    EXPECT_PRED3(near, shot.at(left + px, top + py), drawn(background, px, py), tolerance)
        << px << "," << py;
  // The bar spans columns 10 to 469 of rows 280 to 289.
  for (const auto &[px, py] : {std::pair{10, 280}, {469, 280}, {10, 289}, {469, 289}})
    EXPECT_EQ(shot.at(left + px, top + py), (rgb{32, 32, 32})) << px << "," << py;

  if (x11()) {
    expect_undecorated_x11_window(at);
  } else {
    expect_undecorated_on_wayland(shot, at, tolerance);
  }
}

// A signature of the status lines' pixels.
std::string status_lines(const picture &shot, std::pair<int, int> at) {
  std::string s;
  for (int y = first_line_y; y < first_line_y + 3 * line_height; ++y)
    for (int x = line_x; x < line_x + line_width; ++x)
      s += shot.ink(at.first + x, at.second + y) ? '#' : '.';
  return s;
}

// The keys reach the splash without a click, although another application had
// the focus when it appeared: Escape shows the options view and leaves it, B
// switches beta mode (kept in launcher.cfg), Q quits.
class DesktopKeysTest : public DesktopTest {};

TEST_P(DesktopKeysTest, KeysReachTheSplashWithoutAClick) {
  session_->start_launcher({});
  picture shot;
  std::pair<int, int> at;
  ASSERT_TRUE(session_->splash_shot(&shot, &at)) << session_->log();
  // The normal view once it settled on "Checking for updates...".
  std::string normal;
  ASSERT_TRUE(eventually(10, [&] {
    std::string before = status_lines(shot, at);
    if (!session_->screenshot(&shot)) return false;
    normal = status_lines(shot, at);
    return normal == before;
  }));

  session_->type("Escape");
  std::string options;
  EXPECT_TRUE(eventually(10,
                         [&] {
                           return session_->screenshot(&shot) &&
                                  (options = status_lines(shot, at)) != normal &&
                                  options.find('#') != std::string::npos;
                         }))
      << "Escape did not reach the splash\nlog: " << session_->log();
  EXPECT_EQ(session_->beta_in_file(), "0");
  session_->type("b");
  EXPECT_TRUE(eventually(10, [&] { return session_->beta_in_file() == "1"; }));
  session_->type("b");
  EXPECT_TRUE(eventually(10, [&] { return session_->beta_in_file() == "0"; }));
  session_->type("Escape");
  EXPECT_TRUE(eventually(10, [&] {
    return session_->screenshot(&shot) && status_lines(shot, at) == normal;
  })) << "Escape did not bring the normal view back";
  EXPECT_TRUE(session_->launcher().running());
  session_->type("q");
  EXPECT_EQ(session_->launcher().wait(20), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTest,
                         testing::Values(openbox, xfwm4, mutter, i3, weston, sway), case_name);
// Every desktop with a keyboard: the headless weston has none, so its keys
// are typed into weston nested in an X server.
INSTANTIATE_TEST_SUITE_P(Desktops, DesktopKeysTest,
                         testing::Values(openbox, xfwm4, mutter, i3, weston_keys, sway), case_name);

// One desktop of the test's own, with the update port held by a listener that
// never answers: what each test below starts with.
struct held_desktop {
  explicit held_desktop(const desktop_case &desktop) : session(desktop) {}
  // "" when the port is held and the desktop came up, else what went wrong.
  std::string start() {
    if (!server.listening())
      return "the update port " + std::to_string(VIRELAN_TEST_UPDATE_PORT) + " is taken";
    return session.start();
  }
  e2e::silent_update_server server{VIRELAN_TEST_UPDATE_PORT};
  desktop_session session;
};

// KWin on Wayland puts a title bar above a window that asks it for one, which
// a frame without a border of its own did through GTK. The frame KWin keeps for
// the splash is the splash alone, centred. (KWin offers no screenshot to a
// program it does not know, so its own account of the window is read.)
TEST(KWinTest, PutsNoTitleBarOnTheSplash) {
  REQUIRE_PROGRAM("kwin_wayland");
  REQUIRE_PROGRAM("dbus-send");
  held_desktop desktop(kwin);
  ASSERT_EQ(desktop.start(), "");
  desktop_session &session = desktop.session;
  session.start_launcher({});
  std::string frame;
  ASSERT_TRUE(eventually(60, [&] { return !(frame = session.kwin_frame()).empty(); }))
      << "KWin never had the splash\nlog: " << session.log() << "\nKWin: " << session.manager_log();
  // A decoration comes with the first configure, so the frame is read again
  // until it settles on the splash's size.
  eventually(5, [&] { return (frame = session.kwin_frame()) == "400,362 480x300"; });
  EXPECT_EQ(frame, "400,362 480x300");
}

// Where the desktop reserves part of the screen (a panel along the top, a
// dock on the left), the splash is centred in what is left.
TEST(WorkAreaTest, CentresTheSplashBesidePanels) {
  REQUIRE_PROGRAM("openbox");
  REQUIRE_PROGRAM("xprop");
  held_desktop desktop(openbox);
  ASSERT_EQ(desktop.start(), "");
  desktop_session &session = desktop.session;
  // The other application's window reserves 80 pixels on the left and 120 at
  // the top, as a dock and a panel do.
  const std::string other = session.x("xdotool search --onlyvisible --name '^xmessage$' | head -1");
  ASSERT_NE(other, "");
  session.x("xprop -id " + other.substr(0, other.find('\n')) +
            " -f _NET_WM_STRUT_PARTIAL 32c -set _NET_WM_STRUT_PARTIAL "
            "'80, 0, 120, 0, 0, 1023, 0, 0, 0, 1279, 0, 0'");
  ASSERT_TRUE(eventually(10, [&] {
    return session.x("xprop -root _NET_WORKAREA").find("= 80, 120, 1200, 904") != std::string::npos;
  })) << session.x("xprop -root _NET_WORKAREA");
  session.start_launcher({});
  picture shot;
  std::pair<int, int> at;
  ASSERT_TRUE(session.splash_shot(&shot, &at)) << session.log();
  EXPECT_EQ(at, (std::pair{80 + (1200 - splash_width) / 2, 120 + (904 - splash_height) / 2}));
}

// The status lines' text fits its 15-pixel boxes whatever font and scale the
// desktop sets: the top and bottom row of every box stay free of ink (text too
// tall for its box is cut there), and every line shows text.
struct font_case {
  const char *name;
  const char *settings;                  // gtk-3.0/settings.ini lines
  std::vector<std::string> environment;  // for the launcher
};

std::string font_case_name(const testing::TestParamInfo<font_case> &info) {
  return info.param.name;
}

void PrintTo(const font_case &font, std::ostream *out) { *out << font.name; }

class StatusTextTest : public testing::TestWithParam<font_case> {};

TEST_P(StatusTextTest, FitsItsLinesUnderEveryFontAndScale) {
  REQUIRE_PROGRAM("openbox");
  REQUIRE_PROGRAM("Xvfb");
  REQUIRE_PROGRAM("convert");
  held_desktop desktop(openbox);
  ASSERT_EQ(desktop.start(), "");
  desktop_session &session = desktop.session;
  temp_dir config;
  mkdir((config / "gtk-3.0").c_str(), 0700);
  write_file(config / "gtk-3.0/settings.ini", std::string("[Settings]\n") + GetParam().settings);
  std::vector<std::string> environment = GetParam().environment;
  environment.push_back("XDG_CONFIG_HOME=" + config.path());
  // Beta mode: all three lines carry text ("Config Dir: ...").
  session.start_launcher({"-b"}, environment);

  picture shot;
  std::pair<int, int> at;
  ASSERT_TRUE(session.splash_shot(&shot, &at)) << session.log();
  // Until "Checking for updates..." is drawn.
  ASSERT_TRUE(eventually(10, [&] {
    if (!session.screenshot(&shot)) return false;
    for (int x = line_x; x < line_x + line_width; ++x)
      for (int y = first_line_y + 2 * line_height; y < first_line_y + 3 * line_height; ++y)
        if (shot.ink(at.first + x, at.second + y)) return true;
    return false;
  }));
  for (int line = 0; line < 3; ++line) {
    const int top = first_line_y + line * line_height;
    auto ink_in_row = [&](int y) {
      int n = 0;
      for (int x = line_x; x < line_x + line_width; ++x) n += shot.ink(at.first + x, at.second + y);
      return n;
    };
    EXPECT_EQ(ink_in_row(top), 0) << "line " << line + 1 << " touches its top";
    EXPECT_EQ(ink_in_row(top + line_height - 1), 0) << "line " << line + 1 << " is cut at its foot";
    int rows_with_ink = 0;
    for (int y = top; y < top + line_height; ++y) rows_with_ink += ink_in_row(y) > 0;
    EXPECT_GE(rows_with_ink, 7) << "line " << line + 1 << " shows no legible text";
  }
  // The options view's last line, the longest text ("Press 'escape' to
  // continue, 'b' to leave BETA TEST mode."), ends inside its box.
  session.type("Escape");
  const int options_line = first_line_y + 2 * line_height;
  auto last_ink_column = [&] {
    int last = -1;
    for (int y = options_line; y < options_line + line_height; ++y)
      for (int x = line_x; x < line_x + line_width; ++x)
        if (shot.ink(at.first + x, at.second + y) && x > last) last = x;
    return last;
  };
  int before = -1;
  ASSERT_TRUE(eventually(10, [&] {
    if (!session.screenshot(&shot)) return false;
    const int now = last_ink_column();
    const bool settled = now == before && now > 200;  // longer than "Checking for updates..."
    before = now;
    return settled;
  }));
  EXPECT_LT(before, line_x + line_width - 2) << "the options line runs out of its box";
}

const std::vector<font_case> fonts = {
    {"Cantarell11", "gtk-font-name=Cantarell 11\n", {}},
    {"DejaVuSans14", "gtk-font-name=DejaVu Sans 14\n", {}},
    // GNOME's "large text": text scaled by 1.25 through the font DPI.
    {"LargeText", "gtk-font-name=Cantarell 11\ngtk-xft-dpi=122880\n", {}},
    {"DpiScale2", "gtk-font-name=Cantarell 11\n", {"GDK_DPI_SCALE=2"}},
};

INSTANTIATE_TEST_SUITE_P(Fonts, StatusTextTest, testing::ValuesIn(fonts), font_case_name);

// The desktop changes its text size and font while the splash is up (GNOME's
// "large text", through the X settings manager every desktop runs): the
// status lines keep their pixels, so no descender is cut and no line grows
// into the next.
TEST(TextSizeChangeTest, StatusLinesKeepTheirSizeWhenTheDesktopScalesText) {
  REQUIRE_PROGRAM("openbox");
  REQUIRE_PROGRAM("xsettingsd");
  REQUIRE_PROGRAM("gtk-query-settings");
  REQUIRE_PROGRAM("convert");
  held_desktop desktop(openbox);
  ASSERT_EQ(desktop.start(), "");
  desktop_session &session = desktop.session;
  temp_dir settings;
  const std::string file = settings / "xsettingsd.conf";
  write_file(file, "Xft/DPI 98304\nGtk/FontName \"Cantarell 11\"\n");
  background_program manager;
  const std::vector<std::string> env = {"DISPLAY=" + session.display(), "PATH=/usr/bin:/bin",
                                        "HOME=" + settings.path(), "LC_ALL=C.UTF-8"};
  ASSERT_TRUE(manager.start({"xsettingsd", "-c", file}, env, settings / "xsettingsd.log"));
  auto desktop_dpi = [&] { return session.x("NO_AT_BRIDGE=1 gtk-query-settings gtk-xft-dpi"); };
  ASSERT_TRUE(eventually(10, [&] { return desktop_dpi().find("98304") != std::string::npos; }))
      << desktop_dpi();

  // Beta mode: all three lines carry text.
  session.start_launcher({"-b"});
  picture shot;
  std::pair<int, int> at;
  ASSERT_TRUE(session.splash_shot(&shot, &at)) << session.log();
  std::string before;
  ASSERT_TRUE(eventually(10, [&] {
    const std::string last = before;
    if (!session.screenshot(&shot)) return false;
    before = status_lines(shot, at);
    const std::size_t third_line = 2 * line_height * line_width;
    return before == last && before.find('#', third_line) != std::string::npos;
  }));

  // Text one and a half times as large, in a larger face.
  write_file(file, "Xft/DPI 147456\nGtk/FontName \"DejaVu Sans 14\"\n");
  manager.signal(SIGHUP);
  ASSERT_TRUE(eventually(10, [&] { return desktop_dpi().find("147456") != std::string::npos; }))
      << desktop_dpi();
  // The options view and back lay the lines out again under the new settings.
  session.type("Escape");
  session.type("Escape");
  std::string after;
  EXPECT_TRUE(eventually(10,
                         [&] {
                           if (!session.screenshot(&shot)) return false;
                           after = status_lines(shot, at);
                           return after == before;
                         }))
      << "the status lines changed with the desktop's text size:\nbefore\n"
      << before << "\nafter\n"
      << after;
}

}  // namespace
