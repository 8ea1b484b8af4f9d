// The game admin's example nginx configuration (packaging/nginx-virelan-updates.conf)
// as a loopback peer: its server block, with only the listen lines and the
// root replaced, in a main context that keeps every file nginx writes in the
// peer's own directory. Started by start(), stopped by the destructor.
//
// The example is found through VIRELAN_SOURCE_DIR, which the test program's
// CMake target defines. One thread: the test's main thread.
#ifndef VIRELAN_TESTS_INTEGRATION_EXAMPLE_NGINX_H
#define VIRELAN_TESTS_INTEGRATION_EXAMPLE_NGINX_H

#include <sys/stat.h>

#include <string>

#include "common/test_support.h"
#include "integration/loopback_peers.h"

namespace loopback_peers {

// Replaces the one occurrence of `from` in `text`; false when there is none
// or more than one.
inline bool replace_once(std::string *text, const std::string &from, const std::string &to) {
  const size_t at = text->find(from);
  if (at == std::string::npos || text->find(from, at + 1) != std::string::npos) return false;
  text->replace(at, from.size(), to);
  return true;
}

// nginx running the example's server block on 127.0.0.1:port(), serving
// root() (the example's /srv/www).
class example_nginx {
 public:
  bool start(std::string *why) {
    const std::string program = find_program({"/usr/sbin/nginx", "/usr/bin/nginx"});
    if (program.empty()) {
      *why = "nginx is not installed (Debian package nginx-light or nginx)";
      return false;
    }
    const std::string example =
        testing_support::read_file(VIRELAN_SOURCE_DIR "/packaging/nginx-virelan-updates.conf");
    // Run as root, the worker drops to nobody: the tree it serves must be
    // open to others.
    chmod(dir_.path().c_str(), 0755);
    make_directories(root());
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = loopback_peers::free_loopback_port();
      std::string server = example;
      // The example must keep these lines as they are: an admin edits
      // exactly these, and the test stands in for that edit.
      if (!replace_once(&server, "    listen 80;\n",
                        "    listen 127.0.0.1:" + std::to_string(port_) + ";\n") ||
          !replace_once(&server, "    listen [::]:80;\n", "") ||
          !replace_once(&server, "    root /srv/www;\n", "    root " + root() + ";\n")) {
        *why =
            "the example no longer has the lines \"listen 80;\", \"listen [::]:80;\" and "
            "\"root /srv/www;\" this test replaces";
        return false;
      }
      write_config(server);
      if (!process_.start({program, "-p", dir_.path(), "-e", dir_ / "error.log", "-c",
                           dir_ / "nginx.conf", "-g", "daemon off;"},
                          "", dir_ / "stderr.log")) {
        *why = "cannot start " + program;
        return false;
      }
      if (testing_support::eventually(
              5, [&] { return !process_.running() || loopback_peers::port_accepts(port_); }) &&
          process_.running())
        return true;
      process_.stop();
    }
    *why =
        "nginx did not start with the example: " + testing_support::read_file(dir_ / "error.log") +
        testing_support::read_file(dir_ / "stderr.log");
    return false;
  }

  std::string root() const { return dir_ / "www"; }
  int port() const { return port_; }
  // nginx's combined log: one line per request with its request line and status.
  std::string access_log() const { return testing_support::read_file(dir_ / "access.log"); }

 private:
  // The main context the example's server block lives in, with every file
  // nginx writes kept in the test's directory.
  void write_config(const std::string &server) {
    const std::string d = dir_.path();
    std::string config = "pid " + d + "/nginx.pid;\nerror_log " + d +
                         "/error.log;\nworker_processes 1;\n"
                         "events { worker_connections 64; }\nhttp {\n  access_log " +
                         d + "/access.log;\n";
    for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      config += std::string("  ") + temp + "_temp_path " + d + "/" + temp + ";\n";
    testing_support::write_file(d + "/nginx.conf", config + server + "}\n");
  }

  testing_support::temp_dir dir_;
  child_process process_;
  int port_ = -1;
};

}  // namespace loopback_peers

#endif  // VIRELAN_TESTS_INTEGRATION_EXAMPLE_NGINX_H
