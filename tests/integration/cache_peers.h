// Caches that players and admins put between the launcher and the update
// server, run for real on loopback in the style of loopback_peers.h: Debian's
// squid as the web proxy a player's network sends everything through, and
// Debian's Varnish as the CDN cache an admin puts in front of nginx. Each is
// started by its start() on a free loopback port with a configuration and a
// runtime directory of its own (never the packages' /etc, /var or service),
// and stopped (SIGTERM, then waited for) by its destructor.
//
// Root: squid refuses to run as root and drops to `cache_effective_user`
// (Debian's "proxy"), and varnishd's jail drops its child to "vcache"; so,
// run as root, the directories they write are handed to those users and the
// test's own directory is opened for them to enter. As another user both run
// as that user and write where it can.
//
// start() returns false and fills `why` when the cache cannot run here
// (program missing, no answer); the tests then go through
// VIRELAN_MISSING_PEER. One thread: the test's main thread.
#ifndef VIRELAN_TESTS_INTEGRATION_CACHE_PEERS_H
#define VIRELAN_TESTS_INTEGRATION_CACHE_PEERS_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "integration/loopback_peers.h"

namespace cache_peers {

// Hands `path` to the user `name` when this process is root and that user
// exists; true when the path is then theirs (or nothing needed doing).
inline bool give_to_user(const std::string &path, const char *name) {
  if (geteuid() != 0) return true;
  const passwd *user = getpwnam(name);
  return user != nullptr && chown(path.c_str(), user->pw_uid, user->pw_gid) == 0;
}

// squid as a forwarding proxy on 127.0.0.1:port() for clients on loopback,
// in the foreground (-N), with a memory cache only. Its access log records
// each request as "... TCP_MISS/200 <bytes> GET http://... - HIER_DIRECT/...";
// access_log() reads it.
class squid_server {
 public:
  ~squid_server() {
    process_.stop();
    // squid names its shared memory after the service name (-n); a squid
    // killed before its clean-up leaves the segments behind.
    for (const char *segment : {"cf__metadata", "cf__queues", "cf__readers"})
      unlink(("/dev/shm/" + service_ + "-" + segment + ".shm").c_str());
  }

  bool start(std::string *why) {
    const std::string program = loopback_peers::find_program({"/usr/sbin/squid"});
    if (program.empty()) {
      *why = "squid is not installed (Debian package squid)";
      return false;
    }
    // The logs are written by the user squid drops to.
    chmod(dir_.path().c_str(), 0755);
    mkdir(run_dir().c_str(), 0755);
    if (!give_to_user(run_dir(), effective_user)) {
      *why = std::string("squid runs as root only with a user to drop to; no user '") +
             effective_user + "'";
      return false;
    }
    const int started = loopback_peers::start_on_free_port(
        process_, &port_, dir_ / "stderr.log",
        [&](int port) {
          // The service name keeps this squid's shared memory apart from any
          // other squid on the machine.
          service_ = "virelan" + std::to_string(port);
          write_config(port);
          return std::vector<std::string>{program, "-N", "-n", service_, "-f", dir_ / "squid.conf"};
        },
        start_limit_s);
    if (started > 0) return true;
    *why = started < 0 ? "cannot start " + program
                       : "squid did not start: " + testing_support::read_file(dir_ / "stderr.log") +
                             testing_support::read_file(run_dir() + "/cache.log");
    return false;
  }

  int port() const { return port_; }
  std::string access_log() const { return testing_support::read_file(run_dir() + "/access.log"); }

 private:
  static constexpr const char *effective_user = "proxy";
  // squid listens only once it has read its configuration and error pages:
  // a third of a second on an idle machine, far longer while builds share
  // its two cores.
  static constexpr double start_limit_s = 30;

  std::string run_dir() const { return dir_ / "run"; }

  void write_config(int port) const {
    const std::string run = run_dir();
    std::string config = "http_port 127.0.0.1:" + std::to_string(port) +
                         "\n"
                         "pid_filename " +
                         run +
                         "/squid.pid\n"
                         "access_log stdio:" +
                         run +
                         "/access.log\n"
                         "cache_log " +
                         run +
                         "/cache.log\n"
                         "cache_store_log none\n"
                         "coredump_dir " +
                         run +
                         "\n"
                         // A memory cache large enough for the test builds.
                         "cache_mem 32 MB\n"
                         "maximum_object_size_in_memory 16 MB\n"
                         "http_access allow localhost\n"
                         "http_access deny all\n"
                         // Its own name, and no DNS: every test address is a
                         // loopback address.
                         "visible_hostname localhost\n"
                         "dns_nameservers 127.0.0.1\n"
                         // A test's squid stops at once; it has nothing to finish.
                         "shutdown_lifetime 0 seconds\n";
    if (geteuid() == 0) config += std::string("cache_effective_user ") + effective_user + "\n";
    testing_support::write_file(dir_ / "squid.conf", config);
  }

  testing_support::temp_dir dir_;
  loopback_peers::child_process process_;
  int port_ = -1;
  std::string service_ = "virelan";
};

// varnishd in the foreground (-F) with a malloc store, on 127.0.0.1:port(),
// in front of 127.0.0.1:backend_port: with Varnish's built-in VCL when `vcl`
// is empty (-b), else with `vcl`, in which "@BACKEND_PORT@" stands for the
// backend's port (the text must declare the backend itself). admin() runs
// varnishadm against it (ban, vcl.list, ...).
class varnish_server {
 public:
  bool start(int backend_port, const std::string &vcl, std::string *why) {
    const std::string program = loopback_peers::find_program({"/usr/sbin/varnishd"});
    if (program.empty()) {
      *why = "varnish is not installed (Debian package varnish)";
      return false;
    }
    // varnishd's child runs as "vcache" when started as root: it must enter
    // the test's directory to reach its working directory and the VCL.
    chmod(dir_.path().c_str(), 0755);
    std::vector<std::string> backend = {"-b", "127.0.0.1:" + std::to_string(backend_port)};
    if (!vcl.empty()) {
      std::string text = vcl;
      const std::string mark = "@BACKEND_PORT@";
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), std::to_string(backend_port));
      testing_support::write_file(dir_ / "cache.vcl", text);
      chmod((dir_ / "cache.vcl").c_str(), 0644);
      backend = {"-f", dir_ / "cache.vcl"};
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = loopback_peers::free_loopback_port();
      // clang-format off
      std::vector<std::string> argv = {program, "-F",
                                       "-n", work_dir(),
                                       "-a", "127.0.0.1:" + std::to_string(port_),
                                       "-s", "malloc,64m"};
      // clang-format on
      argv.insert(argv.end(), backend.begin(), backend.end());
      const size_t log_before = testing_support::read_file(stderr_path()).size();
      if (!process_.start(argv, "", stderr_path())) {
        *why = "cannot start " + program;
        return false;
      }
      // The manager compiles the VCL with the C compiler before it starts
      // the child that answers, and says so on standard error once it has;
      // connections are refused until the child listens, a moment later.
      if (testing_support::eventually(
              start_limit_s,
              [&] {
                return !process_.running() ||
                       (testing_support::read_file(stderr_path()).find(ready_line, log_before) !=
                            std::string::npos &&
                        loopback_peers::port_accepts(port_));
              }) &&
          process_.running())
        return true;
      process_.stop();
    }
    *why = "varnishd did not start: " + testing_support::read_file(stderr_path());
    return false;
  }

  int port() const { return port_; }

  loopback_peers::program_result admin(const std::vector<std::string> &arguments) const {
    std::vector<std::string> argv = {"varnishadm", "-n", work_dir()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return loopback_peers::run_program(argv, admin_limit_s);
  }

 private:
  // Compiling a VCL takes a few seconds on a busy two-core machine.
  static constexpr double start_limit_s = 30;
  // A CLI command answers at once; this only bounds a hung manager.
  static constexpr int admin_limit_s = 10;
  static constexpr const char *ready_line = "Child launched OK";

  std::string work_dir() const { return dir_ / "work"; }
  std::string stderr_path() const { return dir_ / "stderr.log"; }

  testing_support::temp_dir dir_;
  loopback_peers::child_process process_;
  int port_ = -1;
};

}  // namespace cache_peers

#endif  // VIRELAN_TESTS_INTEGRATION_CACHE_PEERS_H
