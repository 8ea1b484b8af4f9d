/*
 * Runs the real launcher and its helpers as child processes for end-to-end tests. The fixture's
 * suite set-up starts one Xvfb, trying display numbers derived from the test program's pid until
 * one both answers and stays up. Each launcher_process is spawned with posix_spawn into a fixed
 * environment, with standard output and error sent to files in a temporary directory and the
 * sanitizer options rewritten so that reports land there too. child_process reaps its child with
 * waitpid and keeps the exit status, which wait and stop return after the pid is cleared.
 * run_on_small_disk drives the launcher through a shell under unshare that mounts a small tmpfs
 * over the config directory.
 */
#include "e2e/launcher_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/peer_required.h"

extern char **environ;

namespace e2e {

namespace {

// The pointers point into the strings' own buffers, so `texts` must outlive the result and must
// not change meanwhile. The trailing nullptr ends the array, as argv and envp require.
std::vector<char *> c_strings(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> sanitizer_environment(const std::string &report_dir) {
  std::vector<std::string> env;
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char *value = std::getenv(name);
    // An unset variable stays unset for the child, so no sanitizer settings are added that the
    // test itself did not have.
    if (value == nullptr) continue;
    std::string entry = std::string(name) + "=" + value;
    // The colon separates log_path from existing options: "ASAN_OPTIONS=detect_leaks=1" becomes
    // "ASAN_OPTIONS=detect_leaks=1:log_path=DIR/sanitizer", while an empty "ASAN_OPTIONS=" becomes
    // "ASAN_OPTIONS=log_path=DIR/sanitizer".
    if (*value != '\0') entry += ":";
    env.push_back(entry + "log_path=" + report_dir + "/sanitizer");
  }
  return env;
}

std::string sanitizer_reports(const std::string &report_dir) {
  std::string reports;
  if (DIR *dir = opendir(report_dir.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      // The sanitizer runtimes name each file log_path plus a suffix, so matching the 10
      // characters "sanitizer." picks up every report and skips "." and "..".
      if (std::strncmp(entry->d_name, "sanitizer.", 10) != 0) continue;
      reports += testing_support::read_file(report_dir + "/" + entry->d_name);
    }
    closedir(dir);
  }
  return reports;
}

std::string launcher_path() { return VIRELAN_LAUNCHER_PATH; }

std::string output_of(const std::string &command) {
  std::string out;
  // The command goes through the shell, so its text is shell syntax. A failed popen gives "", and
  // pclose waits for the command to end.
  if (std::FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  // Restarting at at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

long long file_size(const std::string &path) {
  struct stat info;
  // A missing file gives -1, so a test bounding download.tmp below some size also passes when the
  // file is absent.
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

long long peak_while_running(pid_t pid, const std::string &program) {
  char exe[4096];
  const std::string proc = "/proc/" + std::to_string(pid);
  // readlink does not NUL-terminate, hence the room left for exe[n]. Once the launcher has exec'd
  // its client, exe names the client and the result is -1.
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  if (std::string(exe) != program) return -1;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

testing::AssertionResult asks_for_no_decorations(const std::string &xprop_output) {
  unsigned flags = 0, functions = 0, decorations = 1;
  const std::size_t values = xprop_output.find("= ");
  // xprop prints "... = 0x2, 0x0, 0x0, 0x0, 0x0"; %x accepts the 0x prefix and reads the first
  // three fields.
  if (values == std::string::npos || std::sscanf(xprop_output.c_str() + values + 2, "%x, %x, %x",
                                                 &flags, &functions, &decorations) != 3)
    return testing::AssertionFailure() << "no Motif hints: " << xprop_output;
  // Flags 0x3 with decorations 0 passes. Flags 0x1 fails because without bit value 2 the
  // decorations field does not count.
  if ((flags & 2) == 0 || decorations != 0)
    return testing::AssertionFailure() << "decorations asked for: " << xprop_output;
  return testing::AssertionSuccess();
}

silent_update_server::silent_update_server(int port) {
  // Not inherited: a window manager or launcher the test starts could outlive
  // it and keep the port taken for the next test.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets bind succeed while connections from an earlier test on the same port are still lingering.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connections in the backlog; nobody reads them.
  listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
               listen(fd_, 16) == 0;
}

silent_update_server::~silent_update_server() {
  if (fd_ >= 0) close(fd_);
}

// Shared by every test of the program; SetUp dereferences it, so SetUpTestSuite must run first.
xvfb_display *launcher_test::display_ = nullptr;

void launcher_test::SetUpTestSuite() { display_ = new xvfb_display; }

void launcher_test::TearDownTestSuite() {
  delete display_;
  display_ = nullptr;
}

void launcher_test::SetUp() {
  // An empty name means no display number worked, and the test is skipped.
  if (display_->name().empty()) VIRELAN_MISSING_PEER("Xvfb could not be started");
}

launch_options launcher_test::options(std::vector<std::string> args) const {
  launch_options o;
  o.args = std::move(args);
  o.display = display_->name();
  o.home = home_.path();
  // HOME is also the working directory, so relative paths the launcher writes stay inside the
  // temporary HOME.
  o.working_directory = home_.path();
  return o;
}

const std::string &launcher_test::display_name() const { return display_->name(); }

std::string launcher_test::window() const {
  const std::string id = output_of("DISPLAY=" + display_name() +
                                   " xdotool search --onlyvisible --name '^Virelan Launcher$'"
                                   " 2>/dev/null");
  // xdotool prints one id per line and only the first is kept; with no visible window, the substr
  // of "" gives "".
  return id.substr(0, id.find('\n'));
}

void launcher_test::press(const std::string &key) const {
  output_of("DISPLAY=" + display_name() + " xdotool windowfocus --sync " + window() + " key " +
            key + " 2>/dev/null");
}

namespace {

// Starts Xvfb on display `number`; its pid, or -1.
pid_t start_xvfb(int number) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {
      "Xvfb",    ":" + std::to_string(number), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
      "-noreset"};
  std::vector<char *> argv = c_strings(args);
  pid_t pid = -1;
  // posix_spawnp looks "Xvfb" up on the test's own PATH.
  if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// waitpid reaps a child that has exited; later calls then fail with ECHILD, so alive stays false.
bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

xvfb_display::xvfb_display() {
  // -noreset: by default the server resets when its last client leaves and
  // refuses connections meanwhile, which a launcher started right after a
  // probe would run into.
  // Test programs start their servers side by side, so each picks its own
  // display number from its process id, and a server only counts once it is
  // still running after a client has talked to it: one that lost its number to
  // another server exits, and the next number is tried.
  const int first = 100 + static_cast<int>(getpid() % 5000) * 3;
  // For pid 12345: 12345 % 5000 = 2345, so first = 100 + 7035 = 7135, and :7135 through :7149 are
  // tried.
  for (int number = first; number < first + 15 && name_.empty(); ++number) {
    pid_ = start_xvfb(number);
    // A spawn failure will not improve with another number, so the search ends with name_ empty.
    if (pid_ < 0) return;
    const std::string name = ":" + std::to_string(number);
    const std::string probe = "xdpyinfo -display " + name + " >/dev/null 2>&1";
    const bool answers =
        eventually(10, [&] { return !alive(pid_) || std::system(probe.c_str()) == 0; });
    if (answers && alive(pid_)) {
      name_ = name;
    } else {
      // Killed and reaped, so neither a running server nor a zombie is left before the next number
      // is tried.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

xvfb_display::~xvfb_display() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

pid_t spawn_program(const std::vector<std::string> &args,
                    const std::vector<std::string> &environment, const std::string &out,
                    const std::string &err, const std::string &directory) {
  // Copies, because c_strings needs mutable strings that outlive the spawn call.
  std::vector<std::string> arg_texts(args);
  std::vector<std::string> env_texts(environment);
  std::vector<char *> argv = c_strings(arg_texts);
  std::vector<char *> envp = c_strings(env_texts);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The chdir happens in the child before exec, so the test's own working directory stays the
  // same.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  // Unlike posix_spawnp, argv[0] is taken as a path with no PATH search.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool child_process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Exit code 3 gives 3; a death by SIGKILL (9) gives 137. Clearing pid_ makes later calls return
  // false while keeping status_.
  if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return false;
}

int child_process::wait(double seconds) {
  // On time-out the child keeps running, and the destructor's SIGKILL ends it.
  if (!eventually(seconds, [this] { return !running(); })) return -1;
  return status_;
}

void child_process::stop(int signal) {
  if (!running()) return;
  kill(pid_, signal);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_)
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
}

launcher_process::launcher_process(const launch_options &options) {
  std::vector<std::string> args = {launcher_path()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // Nothing else from the test's environment is passed on, apart from the sanitizer options below.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "NO_AT_BRIDGE=1"};
  // X11 unless the test asks for another backend (the first entry of a name
  // is the one a program sees).
  bool backend_given = false;
  for (const std::string &entry : options.environment)
    backend_given = backend_given || entry.rfind("GDK_BACKEND=", 0) == 0;
  if (!backend_given) env.push_back("GDK_BACKEND=x11");
  if (!options.display.empty()) env.push_back("DISPLAY=" + options.display);
  if (!options.home.empty()) env.push_back("HOME=" + options.home);
  // The fixed entries come first, so an options entry for DISPLAY or HOME does not override a
  // display or home that is set. GDK_BACKEND is handled above.
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  for (std::string &entry : sanitizer_environment(output_dir_.path()))
    env.push_back(std::move(entry));
  // A failed spawn stores -1, and running() then reports false at once.
  process_.start(spawn_program(args, env, output_dir_ / "stdout", output_dir_ / "stderr",
                               options.working_directory));
}

launcher_process::~launcher_process() {
  // Killed first, so a still-running launcher cannot add reports after they are read.
  process_.stop(SIGKILL);
  const std::string reports = sanitizer_reports(output_dir_.path());
  EXPECT_EQ(reports, "") << "the launcher or its client reported the above";
}

void launcher_process::terminate() {
  // Does not wait; the caller uses wait() for the status.
  if (running()) kill(process_.pid(), SIGTERM);
}

std::string launcher_process::standard_output() const {
  return testing_support::read_file(output_dir_ / "stdout");
}

std::string launcher_process::standard_error() const {
  return testing_support::read_file(output_dir_ / "stderr");
}

small_disk_result run_on_small_disk(const small_disk_run &run, double seconds) {
  const std::string saved = run.after + ".saved";
  // Contents are saved, the tmpfs is mounted over CFG and they are copied back. Any failure exits
  // 99, which is kept apart from the launcher's own status.
  std::string script = "mkdir \"$SAVED\" && cp -a \"$CFG/.\" \"$SAVED/\" &&"
                       " mount -t tmpfs -o size=" + run.size + ",mode=0700 tmpfs \"$CFG\" &&"
                       " cp -a \"$SAVED/.\" \"$CFG/\" || exit 99\n";
  if (run.while_running.empty()) {
    script += "\"$LAUNCHER\" -u\nstatus=$?\n";
  } else {
    script += "\"$LAUNCHER\" -u &\nlauncher=$!\n" + run.while_running +
              "\nwait $launcher\nstatus=$?\n";
  }
  // The launcher's status is kept across the final copy and becomes the shell's exit status.
  script += "cp -a \"$CFG/.\" \"$AFTER/\"\nexit $status\n";
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                          "LC_ALL=C.UTF-8",
                                          "NO_AT_BRIDGE=1",
                                          "GDK_BACKEND=x11",
                                          "DISPLAY=" + run.display,
                                          "HOME=" + run.home,
                                          "VIRELAN_DEMO_RECORD=" + run.record_path,
                                          "CFG=" + run.config_dir,
                                          "SAVED=" + saved,
                                          "AFTER=" + run.after,
                                          "LAUNCHER=" + launcher_path()};
  testing_support::temp_dir output;
  for (std::string &entry : sanitizer_environment(output.path()))
    environment.push_back(std::move(entry));
  child_process shell;
  // With private propagation in a new mount namespace, the tmpfs is visible only to this shell and
  // its children and goes away with them.
  shell.start(spawn_program(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
      environment, output / "stdout", output / "stderr", run.home));
  small_disk_result result;
  // -1 when the shell has not ended within `seconds`.
  result.status = shell.wait(seconds);
  result.standard_error = testing_support::read_file(output / "stderr");
  result.sanitizer_reports = sanitizer_reports(output.path());
  return result;
}

}  // namespace e2e
