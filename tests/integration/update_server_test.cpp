// virelan-update-server as a real process on loopback: each test starts the
// program from VIRELAN_BIN_DIR with --port 0 on a temporary root, reads the port
// from its "listening on" line, talks to it with curl, raw sockets or our own
// processor and downloader as the client, and stops it with a signal (which
// must end it with status 0).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "gtest/gtest.h"
#include "http/http_downloader.h"
#include "http/http_processor.h"
#include "integration/loopback_peers.h"
#include "net/network_socket.h"

namespace {

using loopback_peers::find_program;
using loopback_peers::program_result;
using loopback_peers::run_program;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

const std::string server_program = std::string(VIRELAN_BIN_DIR) + "/virelan-update-server";

// Deterministic bytes of every value, so that a shifted or dropped block shows.
std::string pattern_bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Waits for `pid` for up to `seconds`; its exit status, 128 + signal, or -1
// when it is still running.
int wait_for_exit(pid_t pid, double seconds) {
  int status = 0;
  const bool ended = eventually(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One running server. stop() signals it and reports how it ended.
class server_process {
 public:
  ~server_process() {
    if (pid_ > 0) stop();
  }

  // Starts the server on `root` with further arguments; false (with the
  // reason in `problem`) when it did not report a port within 10 s.
  bool start(const std::string &root, const std::vector<std::string> &extra = {}) {
    log_path_ = dir_ / "server.out";
    err_path_ = dir_ / "server.err";
    std::vector<std::string> args = {server_program, "--root", root, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    bool ended = false;
    eventually(10, [&] {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) ended = true;
      return ended || log().find('\n') != std::string::npos;
    });
    if (ended) {
      pid_ = -1;
      problem = "the server ended at start-up: " + read_file(err_path_);
      return false;
    }
    const std::string first = log().substr(0, log().find('\n'));
    if (std::sscanf(first.c_str(), "listening on 127.0.0.1:%d", &port) != 1 || port <= 0) {
      problem = "no listening line, stdout: '" + log() + "'";
      return false;
    }
    return true;
  }

  // SIGTERM (or `signal`); the exit status, or -1 when it had to be killed.
  int stop(int signal = SIGTERM) {
    kill(pid_, signal);
    int status = wait_for_exit(pid_, 10);
    if (status == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return status;
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
  std::string log() const { return read_file(log_path_); }
  std::string errors() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

  int port = 0;
  std::string problem;

 private:
  temp_dir dir_;
  std::string log_path_;
  std::string err_path_;
  pid_t pid_ = -1;
};

// A blocking loopback connection to `port` that gives up reading after 10 s.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_text(int fd, const std::string &text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the peer sends until it closes (or 10 s pass without a byte).
std::string read_until_close(int fd) {
  std::string all;
  char block[65536];
  for (;;) {
    ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return all;
    all.append(block, static_cast<size_t>(n));
  }
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = work / "root";
    outside = work / "outside";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  }

  void start_server(const std::vector<std::string> &extra = {}) {
    ASSERT_TRUE(server.start(root, extra)) << server.problem;
  }

  void TearDown() override {
    if (server.pid() > 0) {
      EXPECT_EQ(server.stop(), 0) << "stderr: " << server.errors();
    }
  }

  // curl -sS with a time limit, then `args`.
  program_result curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "30"});
    return run_program(args);
  }

  // The status code of one request made with `options` (the body goes to
  // `body_path` when given, else nowhere).
  std::string status_of(const std::vector<std::string> &options, const std::string &target,
                        const std::string &body_path = "/dev/null") {
    std::vector<std::string> args = {"-o", body_path, "-w", "%{http_code}"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(target);
    return curl(args).out;
  }

  temp_dir work;
  temp_dir scratch;
  std::string root;
  std::string outside;
  server_process server;
};

#define REQUIRE_CURL()                                                \
  if (find_program({"/usr/bin/curl", "/usr/local/bin/curl"}).empty()) \
  VIRELAN_MISSING_PEER("curl is not installed")

TEST_F(UpdateServerTest, ServesFilesByteForByte) {
  REQUIRE_CURL();
  ASSERT_EQ(mkdir((root + "/builds").c_str(), 0755), 0);
  write_file(root + "/builds/small.bin", pattern_bytes(1234, 1));
  write_file(root + "/large.bin", pattern_bytes(8 * 1024 * 1024 + 17, 2));
  write_file(root + "/empty.bin", "");
  write_file(root + "/a b", "blank in the name\n");
  write_file(root + "/inner-target.txt", "reached through a link that stays inside\n");
  ASSERT_EQ(symlink("inner-target.txt", (root + "/inner-link").c_str()), 0);
  start_server();

  struct fetch {
    const char *request;
    const char *file;
  } cases[] = {
      {"builds/small.bin", "builds/small.bin"},
      {"large.bin", "large.bin"},
      {"empty.bin", "empty.bin"},
      {"a%20b", "a b"},
      {"builds%2Fsmall.bin", nullptr},  // an escaped "/" names no file
      {"inner-link", "inner-target.txt"},
      {"builds/small.bin?version=2", "builds/small.bin"},
  };
  for (const fetch &f : cases) {
    SCOPED_TRACE(f.request);
    const std::string body = scratch / "body";
    const std::string status = status_of({}, server.url(f.request), body);
    if (f.file == nullptr) {
      EXPECT_EQ(status, "404");
      continue;
    }
    EXPECT_EQ(status, "200");
    const std::string expected = read_file(root + "/" + f.file);
    const std::string got = read_file(body);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the body differs from the file";
  }
  EXPECT_TRUE(server.running());
}

// The bind address is read as the option's check reads it, four decimal
// numbers: with leading zeros it is still loopback, never every interface.
TEST_F(UpdateServerTest, BindAddressWithLeadingZerosIsReadAsDecimal) {
  start_server({"--bind", "127.000.000.001"});  // fails unless it says 127.0.0.1
  write_file(root + "/a.txt", "a\n");
  EXPECT_EQ(status_of({}, server.url("a.txt")), "200");
}

TEST_F(UpdateServerTest, HeadAnnouncesTheLengthWithoutABody) {
  REQUIRE_CURL();
  write_file(root + "/file.bin", pattern_bytes(4321, 3));
  start_server();

  program_result head = curl({"-I", "-w", "downloaded=%{size_download}", server.url("file.bin")});
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 4321\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(head.out.find("downloaded=0"), std::string::npos) << head.out;
  EXPECT_NE(server.log().find("\"HEAD /file.bin HTTP/1.1\" 200 0\n"), std::string::npos)
      << server.log();
}

TEST_F(UpdateServerTest, AnswersErrorsWithTheirStatus) {
  REQUIRE_CURL();
  ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
  write_file(root + "/file.bin", "x");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);  // must not hang the server
  start_server();

  struct request {
    std::vector<std::string> options;
    const char *path;
    const char *status;
  } cases[] = {
      {{}, "missing.bin", "404"},
      {{}, "dir", "404"},
      {{}, "dir/", "404"},
      {{}, "", "404"},  // the root itself
      {{}, "fifo", "404"},
      {{}, "file.bin/more", "404"},
      {{"-X", "DELETE"}, "file.bin", "501"},
      {{"--data", "x=1"}, "file.bin", "501"},
      {{"-H", "Content-Length: x"}, "file.bin", "400"},
      // ".." is refused as such, even where it would stay inside the root.
      {{"--path-as-is"}, "dir/../file.bin", "404"},
      {{"--path-as-is"}, "dir/%2E%2e/file.bin", "404"},
      {{"--path-as-is"}, "bad%zzescape", "400"},
      {{"--path-as-is"}, "bad%2", "400"},
      {{"--path-as-is"}, "nul%00.bin", "400"},
  };
  for (const request &r : cases) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(status_of(r.options, server.url(r.path)), r.status);
  }
  // Each refusal left the server serving.
  EXPECT_EQ(status_of({}, server.url("file.bin")), "200");
}

TEST_F(UpdateServerTest, NeverServesAFileOutsideTheRoot) {
  REQUIRE_CURL();
  write_file(outside + "/secret.txt", "SECRET\n");
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (root + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (root + "/dir-out").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/secret.txt", (root + "/sub/relative-out").c_str()), 0);
  start_server();

  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
  struct attempt {
    std::vector<std::string> options;
    std::string url;
  } cases[] = {
      {{"--path-as-is"}, origin + "/../outside/secret.txt"},
      {{"--path-as-is"}, origin + "/sub/../../outside/secret.txt"},
      {{"--path-as-is"}, origin + "/%2e%2e/outside/secret.txt"},
      {{"--path-as-is"}, origin + "/%2E%2E%2Foutside%2Fsecret.txt"},
      {{"--path-as-is"}, origin + "/..%5coutside%5csecret.txt"},
      {{"--request-target", "/..\\outside\\secret.txt"}, origin + "/"},
      {{"--request-target", "http://127.0.0.1/../outside/secret.txt"}, origin + "/"},
      {{"--request-target", "/" + outside + "/secret.txt"}, origin + "/"},
      {{}, origin + "/link-out"},
      {{}, origin + "/dir-out/secret.txt"},
      {{}, origin + "/sub/relative-out"},
  };
  for (const attempt &a : cases) {
    SCOPED_TRACE(a.url + (a.options.size() > 1 ? " target " + a.options[1] : ""));
    const std::string body = scratch / "body";
    const std::string status = status_of(a.options, a.url, body);
    EXPECT_TRUE(status == "404" || status == "400") << status;
    EXPECT_EQ(read_file(body).find("SECRET"), std::string::npos);
  }
}

TEST_F(UpdateServerTest, LogsOneLinePerRequest) {
  REQUIRE_CURL();
  write_file(root + "/five.bin", "12345");
  start_server();
  status_of({}, server.url("five.bin"));
  status_of({}, server.url("none"));

  const std::string log = server.log();
  EXPECT_EQ(log.substr(0, 13), "listening on ");
  EXPECT_NE(log.find("\n127.0.0.1 \"GET /five.bin HTTP/1.1\" 200 5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n127.0.0.1 \"GET /none HTTP/1.1\" 404 0\n"), std::string::npos) << log;
}

TEST_F(UpdateServerTest, KeepsTheConnectionAliveAcrossRequests) {
  REQUIRE_CURL();
  write_file(root + "/one.bin", pattern_bytes(100000, 4));
  write_file(root + "/two.bin", pattern_bytes(3000, 5));
  start_server();

  program_result r =
      curl({"-o", scratch / "one", "-o", scratch / "two", "-w", "%{http_code} %{num_connects}\n",
            server.url("one.bin"), server.url("two.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 1\n200 0\n");
  EXPECT_TRUE(read_file(scratch / "one") == read_file(root + "/one.bin"));
  EXPECT_TRUE(read_file(scratch / "two") == read_file(root + "/two.bin"));
}

TEST_F(UpdateServerTest, AnswersPipelinedRequestsInOrder) {
  // The second request arrives while the first body is still being read from
  // its file; it must wait for it, not be lost or mixed into it.
  const std::string first = pattern_bytes(300000, 6);
  write_file(root + "/first.bin", first);
  write_file(root + "/second.txt", "second");
  start_server();

  int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  send_text(fd,
            "GET /first.bin HTTP/1.1\r\nHost: t\r\n\r\n"
            "HEAD /second.txt HTTP/1.1\r\nHost: t\r\n\r\n"
            "GET /second.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string all = read_until_close(fd);
  close(fd);

  const std::string head_one = "HTTP/1.1 200 OK\r\n";
  ASSERT_EQ(all.compare(0, head_one.size(), head_one), 0) << all.substr(0, 200);
  const size_t body_one = all.find("\r\n\r\n") + 4;
  EXPECT_NE(all.substr(0, body_one).find("Content-Length: 300000\r\n"), std::string::npos);
  ASSERT_GE(all.size(), body_one + first.size());
  EXPECT_TRUE(all.compare(body_one, first.size(), first) == 0) << "first body differs";
  const std::string rest = all.substr(body_one + first.size());
  const size_t second_head = rest.find("\r\n\r\n") + 4;
  EXPECT_NE(rest.substr(0, second_head).find("Content-Length: 6\r\n"), std::string::npos) << rest;
  const std::string third = rest.substr(second_head);
  EXPECT_EQ(third.substr(0, head_one.size()), head_one) << rest;
  EXPECT_NE(third.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(third.substr(third.size() - 10), "\r\n\r\nsecond");

  // More requests in one block than the server answers in one turn.
  fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  std::string many;
  for (int i = 0; i < 150; ++i) many += "HEAD /second.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  send_text(fd, many + "GET /second.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string answers = read_until_close(fd);
  close(fd);
  size_t count = 0;
  for (size_t at = answers.find(head_one); at != std::string::npos;
       at = answers.find(head_one, at + 1))
    ++count;
  EXPECT_EQ(count, 151u);
  EXPECT_EQ(answers.substr(answers.size() - 6), "second");
}

TEST_F(UpdateServerTest, ClientsThatLeaveMidResponseDoNotStopTheServer) {
  REQUIRE_CURL();
  write_file(root + "/large.bin", pattern_bytes(8 * 1024 * 1024, 7));
  write_file(root + "/small.bin", "still here");
  start_server();

  for (int abort_with_reset = 0; abort_with_reset < 2; ++abort_with_reset) {
    SCOPED_TRACE(abort_with_reset ? "reset" : "close");
    int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /large.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    char block[32768];
    ASSERT_GT(recv(fd, block, sizeof block, 0), 0);
    if (abort_with_reset) {
      linger now = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close(fd);
  }
  // A client that connects and leaves without a word.
  int silent = connect_to(server.port);
  ASSERT_GE(silent, 0);
  close(silent);

  const std::string body = scratch / "body";
  EXPECT_EQ(status_of({}, server.url("small.bin"), body), "200");
  EXPECT_EQ(read_file(body), "still here");
  EXPECT_TRUE(server.running());
}

TEST_F(UpdateServerTest, ThrottleSlowsDownloadsDown) {
  REQUIRE_CURL();
  write_file(root + "/400k.bin", pattern_bytes(400000, 8));
  start_server({"--throttle", "200000"});

  const std::string body = scratch / "body";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of({}, server.url("400k.bin"), body), "200");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(read_file(body) == read_file(root + "/400k.bin"));
  // About 2 s at 200000 B/s; only a loose lower bound is asserted.
  EXPECT_GE(seconds, 1.0);

  // A response that ends the connection must still wait for the bucket, not
  // end while its queue runs dry between refills.
  write_file(root + "/100k.bin", pattern_bytes(100000, 11));
  for (const char *option : {"--http1.0", "-HConnection: close"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(status_of({option}, server.url("100k.bin"), body), "200");
    EXPECT_TRUE(read_file(body) == read_file(root + "/100k.bin"));
  }
}

// One response read from a blocking connection: the status line's code, or
// "" when the connection closed or stalled (10 s) before a whole response.
std::string read_one_response(int fd) {
  std::string all;
  char block[4096];
  for (;;) {
    const size_t head_end = all.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t length_at = all.find("Content-Length: ");
      const size_t length = length_at < head_end ? std::stoul(all.substr(length_at + 16)) : 0;
      if (all.size() >= head_end + 4 + length) return all.substr(9, 3);
    }
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return "";
    all.append(block, static_cast<size_t>(n));
  }
}

// The server's connection limit (tools/update_server.cpp).
constexpr int server_connection_limit = 1024;

// Raises this process's soft descriptor limit to `wanted` for the life of the
// object; false when the hard limit is lower.
class descriptor_room {
 public:
  explicit descriptor_room(rlim_t wanted) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur < wanted) raised.rlim_cur = wanted;
    ok_ = raised.rlim_cur <= raised.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~descriptor_room() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A load test's shape: hundreds of clients at once, each keeping its
// connection for several requests. None is refused or reset.
TEST_F(UpdateServerTest, HoldsHundredsOfKeepAliveClientsAtOnce) {
  write_file(root + "/small.bin", "ok");
  start_server();
  constexpr int clients_count = 400;
  descriptor_room room(clients_count + 64);
  ASSERT_TRUE(room.ok());
  std::vector<int> clients;
  for (int i = 0; i < clients_count; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0) << "client " << i;
    clients.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    for (int fd : clients) send_text(fd, "GET /small.bin HTTP/1.1\r\nHost: test\r\n\r\n");
    int answered = 0;
    for (int fd : clients) answered += read_one_response(fd) == "200";
    EXPECT_EQ(answered, clients_count) << "round " << round;
  }
  for (int fd : clients) close(fd);
}

// Beyond the connection limit new clients wait in the listen queue rather
// than being reset, and idle keep-alive connections give way to them.
TEST_F(UpdateServerTest, ClientsBeyondTheLimitWaitAndAreAnswered) {
  write_file(root + "/small.bin", "ok");
  start_server();
  constexpr int extra = 20;
  descriptor_room room(server_connection_limit + extra + 64);
  ASSERT_TRUE(room.ok());
  std::vector<int> clients;
  for (int i = 0; i < server_connection_limit + extra; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0) << "client " << i;
    send_text(fd, "GET /small.bin HTTP/1.1\r\nHost: test\r\n\r\n");
    clients.push_back(fd);
  }
  int answered = 0;
  for (int fd : clients) answered += read_one_response(fd) == "200";
  EXPECT_EQ(answered, server_connection_limit + extra);
  for (int fd : clients) close(fd);
  // Some of the first clients were closed to make room, never mid-answer.
  EXPECT_EQ(status_of({}, server.url("small.bin")), "200");
}

// A server whose head deadline is short enough for a test to wait out.
const char head_timeout_ms[] = "1000";
constexpr double head_timeout_s = 1.0;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A request head must be complete within the head timeout of the accept, or
// of the first byte of the next request on a kept-alive connection, however
// its bytes trickle in: the server then closes the connection without an
// answer and says so on stderr. The clients run side by side to keep the
// test short.
TEST_F(UpdateServerTest, AHeadNotCompleteInTimeClosesTheConnection) {
  write_file(root + "/small.bin", "ok");
  start_server({"--head-timeout", head_timeout_ms});
  struct client {
    const char *name;
    // Sent `send_at` seconds after the start; one byte per `byte_interval`
    // seconds when that is not 0.
    std::string text;
    double send_at;
    double byte_interval;
    // First a whole request, answered: the connection is kept alive.
    bool answered_first;
    int fd;
    double clock_from;  // when the deadline starts, at the latest
    size_t sent;
    double closed_at;
  };
  const std::string whole = "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<client> clients = {
      {"nothing sent", "", 0, 0, false, -1, 0, 0, -1},
      {"half a request line", "GET /sma", 0, 0, false, -1, 0, 0, -1},
      {"no empty line after the headers", "GET /small.bin HTTP/1.1\r\nHost: t\r\n", 0, 0, false, -1,
       0, 0, -1},
      // Still moving, but a byte per 0.2 s is far too slow for the deadline.
      {"a head that trickles in", whole, 0, 0.2, false, -1, 0, 0, -1},
      // Idle past the deadline first, which is no fault; then half a head.
      {"the next request on a kept-alive connection", "GET /sm", 1.5 * head_timeout_s, 0, true, -1,
       0, 0, -1},
  };
  const double start = seconds_now();
  for (client &c : clients) {
    c.fd = connect_to(server.port);
    ASSERT_GE(c.fd, 0) << c.name;
    // A kept-alive connection owes nothing before its next request begins.
    c.clock_from = start + c.send_at;
    if (c.answered_first) {
      send_text(c.fd, whole);
      ASSERT_EQ(read_one_response(c.fd), "200") << c.name;
    }
  }
  for (int open = static_cast<int>(clients.size()); open > 0 && seconds_now() < start + 8;) {
    std::vector<pollfd> fds;
    for (client &c : clients) {
      if (c.closed_at >= 0) continue;
      const double now = seconds_now();
      if (now - start >= c.send_at + c.byte_interval * static_cast<double>(c.sent) &&
          c.sent < c.text.size()) {
        if (c.sent == 0 && c.answered_first) c.clock_from = now;
        const size_t n = c.byte_interval > 0 ? 1 : c.text.size() - c.sent;
        // The server may have closed the connection meanwhile.
        if (send(c.fd, c.text.data() + c.sent, n, MSG_NOSIGNAL) > 0) c.sent += n;
      }
      fds.push_back({c.fd, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 20);
    for (const pollfd &ready : fds) {
      if (ready.revents == 0) continue;
      for (client &c : clients) {
        if (c.fd != ready.fd) continue;
        char block[256];
        const ssize_t n = recv(c.fd, block, sizeof block, MSG_DONTWAIT);
        EXPECT_LE(n, 0) << c.name << ": answered: " << std::string(block, n > 0 ? n : 0);
        c.closed_at = seconds_now();
        close(c.fd);
        --open;
      }
    }
  }
  for (const client &c : clients) {
    SCOPED_TRACE(c.name);
    if (c.closed_at < 0) {
      ADD_FAILURE() << "still open after 8 s";
      close(c.fd);
      continue;
    }
    EXPECT_GE(c.closed_at - c.clock_from, head_timeout_s - 0.01);
    EXPECT_LT(c.closed_at - c.clock_from, head_timeout_s + 3);
  }
  const std::string errors = server.errors();
  const std::string line = "sent no complete request head within 1000 ms; closing the connection";
  size_t lines = 0;
  for (size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, clients.size()) << errors;
}

// The deadline is for the request head alone: a download slower than it and a
// keep-alive connection idle longer than it are served to the end.
TEST_F(UpdateServerTest, TheHeadTimeoutSparesSlowDownloadsAndIdleKeepAlive) {
  write_file(root + "/small.bin", "ok");
  write_file(root + "/200k.bin", pattern_bytes(200000, 12));
  // About 2 s for 200k.bin, four times the head timeout.
  start_server({"--head-timeout", "500", "--throttle", "100000"});
  const std::string small = "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n";
  const int idle = connect_to(server.port);
  const int slow = connect_to(server.port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  send_text(idle, small);
  EXPECT_EQ(read_one_response(idle), "200");

  const double started = seconds_now();
  send_text(slow, "GET /200k.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(read_one_response(slow), "200");
  EXPECT_GE(seconds_now() - started, 1.0);

  for (int fd : {slow, idle}) {
    send_text(fd, small);
    EXPECT_EQ(read_one_response(fd), "200");
    close(fd);
  }
  EXPECT_EQ(server.errors().find("request head"), std::string::npos) << server.errors();
}

// Clients that each send half a request line fill every slot, and a few more
// wait in the listen queue; at their head deadline they give the slots back,
// so an honest client behind them is answered within seconds, not after the
// idle limit.
TEST_F(UpdateServerTest, SlowClientsInEverySlotDoNotKeepAnHonestOneWaiting) {
  write_file(root + "/small.bin", "ok");
  start_server({"--head-timeout", head_timeout_ms});
  constexpr int slow_count = server_connection_limit + 6;
  descriptor_room room(slow_count + 64);
  ASSERT_TRUE(room.ok());
  std::vector<int> slow;
  for (int i = 0; i < slow_count; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0) << "client " << i;
    send_text(fd, "GET /small.b");
    slow.push_back(fd);
  }

  const double started = seconds_now();
  const int honest = connect_to(server.port);
  ASSERT_GE(honest, 0);
  send_text(honest, "GET /small.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(read_one_response(honest), "200");
  EXPECT_LT(seconds_now() - started, head_timeout_s + 4);
  close(honest);
  for (int fd : slow) close(fd);
}

TEST_F(UpdateServerTest, StopsWithStatusZeroOnInterruptDuringADownload) {
  write_file(root + "/large.bin", pattern_bytes(4 * 1024 * 1024, 9));
  start_server();
  int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /large.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  char block[1024];
  ASSERT_GT(recv(fd, block, sizeof block, 0), 0);

  EXPECT_EQ(server.stop(SIGINT), 0) << server.errors();
  close(fd);
}

TEST_F(UpdateServerTest, OurOwnProcessorFetchesAFile) {
  const std::string content = pattern_bytes(1000003, 10);
  write_file(root + "/file.bin", content);
  start_server();

  struct client_state {
    std::string body;
    int status = 0;
    int complete = 0;
    int closed = 0;
  } state;
  vorn_http_data_processor_oline processor;
  processor.user_data = &state;
  processor.close_requested = 1;
  processor.message_received = [](vorn_http_data_processor_oline *p, void *user) {
    static_cast<client_state *>(user)->status = p->status_code;
    return 1;
  };
  processor.content_data_received = [](vorn_http_data_processor_oline *, void *user,
                                       const char *data, int length) {
    static_cast<client_state *>(user)->body.append(data, static_cast<size_t>(length));
    return 1;
  };
  processor.message_complete = [](vorn_http_data_processor_oline *, void *user) {
    ++static_cast<client_state *>(user)->complete;
    return 1;
  };
  processor.close_connection = [](vorn_http_data_processor_oline *, void *user) {
    static_cast<client_state *>(user)->closed = 1;
  };

  vorn_network_socket socket;
  ASSERT_EQ(socket.create(AF_INET, SOCK_STREAM, 0), 1);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(socket.connect(reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  timeval limit = {10, 0};
  setsockopt(socket.descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  ASSERT_EQ(processor.start_http_GET("127.0.0.1", "file.bin"), 1);
  char block[8192];
  for (int n; (n = processor.get_tx_data(block, sizeof block)) > 0;)
    ASSERT_EQ(socket.write(block, n), n);
  while (!state.closed) {
    const int n = socket.read(block, sizeof block);
    ASSERT_GT(n, 0) << "the connection ended before the response was complete";
    ASSERT_EQ(processor.receive_all(block, n), 1);
  }
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.complete, 1);
  EXPECT_EQ(processor.content_length, static_cast<int>(content.size()));
  EXPECT_TRUE(state.body == content) << "the body differs from the file";
}

// --- Ranges and conditional requests, answered as nginx answers them --------

// The file every range and condition case is asked about: more than the
// server queues ahead of the socket, so a part is read in many blocks.
constexpr long long validated_size = 300007;
// Its modification time, set by the test: Mon, 01 Jan 2024 12:00:00 GMT.
constexpr time_t validated_mtime = 1704110400;
const std::string validated_date = "Mon, 01 Jan 2024 12:00:00 GMT";
// A second before and after it.
const std::string earlier_date = "Mon, 01 Jan 2024 11:59:59 GMT";
const std::string later_date = "Mon, 01 Jan 2024 12:00:01 GMT";

class UpdateServerValidatorTest : public UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    if (HasFatalFailure()) return;
    if (find_program({"/usr/bin/curl", "/usr/local/bin/curl"}).empty())
      VIRELAN_MISSING_PEER("curl is not installed");
    content = pattern_bytes(validated_size, 21);
    write_file(root + "/file.bin", content);
    const timespec times[2] = {{validated_mtime, 0}, {validated_mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/file.bin").c_str(), times, 0), 0);
    start_server();
    if (HasFatalFailure()) return;
    const fetched plain = fetch({"-I"});
    ASSERT_EQ(plain.status, "200");
    etag = header_value(plain.head, "ETag");
    ASSERT_EQ(etag.front(), '"') << plain.head;
    ASSERT_EQ(header_value(plain.head, "Last-Modified"), validated_date) << plain.head;
  }

  struct fetched {
    std::string status;
    long long downloaded = -1;
    std::string head;  // the response's head as received
    std::string body;
  };

  // One request for file.bin with the curl `options`.
  fetched fetch(const std::vector<std::string> &options) {
    const std::string head_path = scratch / "head";
    const std::string body_path = scratch / "body";
    unlink(head_path.c_str());
    unlink(body_path.c_str());
    std::vector<std::string> args = {"-D",      head_path, "-o",
                                     body_path, "-w",      "%{http_code} %{size_download}"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(server.url("file.bin"));
    const program_result r = curl(args);
    fetched f;
    char code[8] = {};
    if (std::sscanf(r.out.c_str(), "%3s %lld", code, &f.downloaded) != 2) ADD_FAILURE() << r.err;
    f.status = code;
    f.head = read_file(head_path);
    f.body = read_file(body_path);
    return f;
  }

  // The value of the head's field `name`, "" when it has none.
  static std::string header_value(const std::string &head, const std::string &name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }

  std::string content;
  std::string etag;
};

// Every range form, with and without If-Range: the part as a 206 with its
// Content-Range, 416 for a start at or past the end, and the whole file
// (200) for what is not one readable range or not for this version. Bodies
// are compared byte for byte.
TEST_F(UpdateServerValidatorTest, RangesGetTheirPartOrTheWholeFile) {
  const std::string huge(30, '9');
  const std::string size = std::to_string(validated_size);
  const long long all = validated_size;
  const struct {
    const char *name;
    std::vector<std::string> options;
    int status;
    long long first, end;  // the bytes expected: [first, end)
  } cases[] = {
      {"from an offset to the end", {"-r", "200000-"}, 206, 200000, all},
      {"a part across many blocks", {"-r", "70000-250000"}, 206, 70000, 250001},
      {"the first byte", {"-r", "0-0"}, 206, 0, 1},
      {"the last 1000 bytes", {"-r", "-1000"}, 206, all - 1000, all},
      {"a suffix longer than the file", {"-r", "-400000"}, 206, 0, all},
      {"an end past the file is clipped", {"-r", "300000-999999"}, 206, 300000, all},
      {"the unit in capitals", {"-H", "Range: BYTES=10-19"}, 206, 10, 20},
      {"a start at the end", {"-r", size + "-"}, 416, 0, 0},
      {"a start past the end", {"-r", "400000-500000"}, 416, 0, 0},
      {"a suffix of no bytes", {"-H", "Range: bytes=-0"}, 416, 0, 0},
      {"the largest offset there is", {"-H", "Range: bytes=9223372036854775807-"}, 416, 0, 0},
      {"several ranges", {"-r", "0-1,5-6"}, 200, 0, all},
      {"an end before the start", {"-H", "Range: bytes=5-2"}, 200, 0, all},
      {"another unit", {"-H", "Range: items=0-5"}, 200, 0, all},
      {"no numbers", {"-H", "Range: bytes=abc"}, 200, 0, all},
      {"a start of 30 digits", {"-H", "Range: bytes=" + huge + "-"}, 200, 0, all},
      {"an end of 30 digits", {"-H", "Range: bytes=5-" + huge}, 200, 0, all},
      {"a suffix of 30 digits", {"-H", "Range: bytes=-" + huge}, 200, 0, all},
      // Read whole, it would be bytes=5-; it is too long to be kept at all.
      {"a value too long to keep",
       {"-H", "Range: bytes=" + std::string(60, '0') + "5-"},
       200,
       0,
       all},
      {"If-Range of this ETag", {"-r", "100-199", "-H", "If-Range: " + etag}, 206, 100, 200},
      {"If-Range of this date",
       {"-r", "100-199", "-H", "If-Range: " + validated_date},
       206,
       100,
       200},
      {"If-Range of this ETag made weak",
       {"-r", "100-199", "-H", "If-Range: W/" + etag},
       200,
       0,
       all},
      {"If-Range of another ETag", {"-r", "100-199", "-H", "If-Range: \"5f3a-3fa9\""}, 200, 0, all},
      {"If-Range of another date", {"-r", "100-199", "-H", "If-Range: " + later_date}, 200, 0, all},
      {"If-Range past the end of another version",
       {"-r", "900000-", "-H", "If-Range: \"old\""},
       200,
       0,
       all},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fetched f = fetch(c.options);
    EXPECT_EQ(f.status, std::to_string(c.status)) << f.head;
    std::string range_out;
    if (c.status == 206)
      range_out = "bytes " + std::to_string(c.first) + "-" + std::to_string(c.end - 1) + "/" + size;
    if (c.status == 416) range_out = "bytes */" + size;
    EXPECT_EQ(header_value(f.head, "Content-Range"), range_out) << f.head;
    const std::string expected = content.substr(c.first, c.end - c.first);
    EXPECT_EQ(header_value(f.head, "Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(f.downloaded, static_cast<long long>(expected.size()));
    EXPECT_TRUE(f.body == expected)
        << "the body differs from bytes " << c.first << " to " << c.end << " of the file";
    if (c.status != 416) {
      EXPECT_EQ(header_value(f.head, "ETag"), etag);
    }
  }
}

TEST_F(UpdateServerValidatorTest, HeadWithARangeAnnouncesThePartWithoutABody) {
  const struct {
    const char *range;
    const char *status;
    const char *length;
    std::string range_out;
  } cases[] = {
      {"10-19", "206", "10", "bytes 10-19/" + std::to_string(validated_size)},
      {"400000-", "416", "0", "bytes */" + std::to_string(validated_size)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.range);
    const fetched f = fetch({"-I", "-r", c.range});
    EXPECT_EQ(f.status, c.status) << f.head;
    EXPECT_EQ(header_value(f.head, "Content-Length"), c.length) << f.head;
    EXPECT_EQ(header_value(f.head, "Content-Range"), c.range_out) << f.head;
    EXPECT_EQ(f.downloaded, 0);
  }
  EXPECT_NE(server.log().find("\"HEAD /file.bin HTTP/1.1\" 206 0\n"), std::string::npos)
      << server.log();
}

// If-None-Match (weak comparison, a list or "*") decides alone when sent;
// If-Modified-Since only without it. A 304 names the validators and carries
// neither body nor length; every other answer is the whole file.
TEST_F(UpdateServerValidatorTest, ConditionalRequestsGet304OnlyForTheCurrentVersion) {
  const std::string list_too_long = "\"" + std::string(500, 't') + "\", " + etag;
  const struct {
    const char *name;
    std::vector<std::string> options;
    const char *status;
  } cases[] = {
      {"If-None-Match of this ETag", {"-H", "If-None-Match: " + etag}, "304"},
      {"If-None-Match of it made weak", {"-H", "If-None-Match: W/" + etag}, "304"},
      {"If-None-Match of a list naming it",
       {"-H", "If-None-Match: \"other\" ,W/\"x\", " + etag + " "},
       "304"},
      {"If-None-Match of any version", {"-H", "If-None-Match: *"}, "304"},
      {"If-None-Match of other versions", {"-H", "If-None-Match: \"other\", W/\"x\""}, "200"},
      {"If-None-Match that is no list of tags", {"-H", "If-None-Match: other, " + etag}, "200"},
      {"If-None-Match of a cut tag",
       {"-H", "If-None-Match: " + etag.substr(0, etag.size() - 2) + "\""},
       "200"},
      {"If-None-Match decides before a later If-Modified-Since",
       {"-H", "If-None-Match: \"other\"", "-H", "If-Modified-Since: " + later_date},
       "200"},
      {"If-None-Match decides before an earlier If-Modified-Since",
       {"-H", "If-None-Match: " + etag, "-H", "If-Modified-Since: " + earlier_date},
       "304"},
      {"If-None-Match too long to keep, with a later If-Modified-Since",
       {"-H", "If-None-Match: " + list_too_long, "-H", "If-Modified-Since: " + later_date},
       "200"},
      {"If-Modified-Since earlier by a second",
       {"-H", "If-Modified-Since: " + earlier_date},
       "200"},
      {"If-Modified-Since of an old date", {"-z", "Thu, 01 Jan 2015 00:00:00 GMT"}, "200"},
      {"If-Modified-Since of the same second",
       {"-H", "If-Modified-Since: " + validated_date},
       "304"},
      {"If-Modified-Since later by a second", {"-H", "If-Modified-Since: " + later_date}, "304"},
      {"If-Modified-Since from curl -z", {"-z", "Tue, 02 Jan 2024 00:00:00 GMT"}, "304"},
      {"If-Modified-Since of a later date with the wrong weekday",
       {"-H", "If-Modified-Since: Fri, 02 Jan 2024 00:00:00 GMT"},
       "200"},
      {"If-Modified-Since that is no date", {"-H", "If-Modified-Since: yesterday"}, "200"},
      {"a Range under a matching If-None-Match",
       {"-r", "0-9", "-H", "If-None-Match: " + etag},
       "304"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fetched f = fetch(c.options);
    EXPECT_EQ(f.status, c.status) << f.head;
    EXPECT_EQ(header_value(f.head, "ETag"), etag) << f.head;
    EXPECT_EQ(header_value(f.head, "Last-Modified"), validated_date) << f.head;
    if (std::string(c.status) == "304") {
      EXPECT_EQ(f.downloaded, 0);
      EXPECT_EQ(f.head.find("Content-Length"), std::string::npos) << f.head;
      EXPECT_EQ(f.head.find("Content-Type"), std::string::npos) << f.head;
    } else {
      EXPECT_TRUE(f.body == content) << "the body differs from the file";
    }
  }
  const fetched head = fetch({"-I", "-H", "If-None-Match: " + etag});
  EXPECT_EQ(head.status, "304") << head.head;
}

// The responses of one connection, split at the lengths their heads give (a
// 304 has none and no body): a status line and a body each.
std::vector<std::pair<std::string, std::string>> split_responses(const std::string &all,
                                                                 const std::vector<bool> &head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  for (size_t i = 0; at < all.size(); ++i) {
    const size_t head_end = all.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string response_head = all.substr(at, head_end + 4 - at);
    const size_t length_at = response_head.find("Content-Length: ");
    size_t length =
        length_at == std::string::npos ? 0 : std::stoul(response_head.substr(length_at + 16));
    if (i < head.size() && head[i]) length = 0;
    out.emplace_back(response_head.substr(0, response_head.find("\r\n")),
                     all.substr(head_end + 4, length));
    at = head_end + 4 + length;
  }
  return out;
}

// What curl does not send: repeated fields, and bodiless answers between
// others on one kept-alive connection. A 304 or 416 that left a body owed, or
// sent one, would shift every later response.
TEST_F(UpdateServerValidatorTest, BodilessAnswersKeepTheConnectionInStep) {
  write_file(root + "/small.txt", "0123456789");
  const timespec times[2] = {{validated_mtime, 0}, {validated_mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/small.txt").c_str(), times, 0), 0);
  const std::string get = "GET /small.txt HTTP/1.1\r\nHost: t\r\n";
  const std::string since = "If-Modified-Since: " + validated_date + "\r\n";
  const struct {
    std::string request;
    bool head;
    const char *status_line;
    const char *body;
  } exchanges[] = {
      {get + since + "\r\n", false, "HTTP/1.1 304 Not Modified", ""},
      {"HEAD /small.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=2-4\r\n\r\n", true,
       "HTTP/1.1 206 Partial Content", ""},
      {get + "Range: bytes=10-\r\n\r\n", false, "HTTP/1.1 416 Range Not Satisfiable", ""},
      {get + "Range: bytes=2-4\r\n\r\n", false, "HTTP/1.1 206 Partial Content", "234"},
      // Two lines of one field leave in doubt which the client meant.
      {get + "Range: bytes=2-4\r\nRange: bytes=2-4\r\n\r\n", false, "HTTP/1.1 200 OK",
       "0123456789"},
      {get + "If-Range: \"a\"\r\nIf-Range: \"a\"\r\nRange: bytes=2-4\r\n\r\n", false,
       "HTTP/1.1 200 OK", "0123456789"},
      {get + "If-None-Match: *\r\nIf-None-Match: *\r\n\r\n", false, "HTTP/1.1 200 OK",
       "0123456789"},
      {get + since + "\r\n", false, "HTTP/1.1 304 Not Modified", ""},
      {get + "Range: bytes=-3\r\nConnection: close\r\n\r\n", false, "HTTP/1.1 206 Partial Content",
       "789"},
  };
  std::string requests;
  std::vector<bool> heads;
  for (const auto &e : exchanges) {
    requests += e.request;
    heads.push_back(e.head);
  }
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  send_text(fd, requests);
  const std::string all = read_until_close(fd);
  close(fd);

  const auto responses = split_responses(all, heads);
  ASSERT_EQ(responses.size(), std::size(exchanges)) << all;
  for (size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE("exchange " + std::to_string(i + 1));
    EXPECT_EQ(responses[i].first, exchanges[i].status_line);
    EXPECT_EQ(responses[i].second, exchanges[i].body);
  }
  const size_t not_modified = all.find("304 Not Modified\r\n");
  ASSERT_NE(not_modified, std::string::npos);
  const std::string head_304 = all.substr(not_modified, all.find("\r\n\r\n", not_modified));
  EXPECT_EQ(head_304.find("Content-Length"), std::string::npos) << head_304;
}

// curl -C - resumes from the bytes it has: the server sends the rest, and
// the file comes out whole.
TEST_F(UpdateServerValidatorTest, ACurlResumeGivesTheExactFile) {
  const std::string partial = scratch / "resumed.bin";
  write_file(partial, content.substr(0, 123457));
  const program_result r =
      curl({"-C", "-", "-o", partial, "-w", "%{http_code}", server.url("file.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "206");
  EXPECT_TRUE(read_file(partial) == content) << "the resumed file differs";
  EXPECT_NE(server.log().find("\"GET /file.bin HTTP/1.1\" 206 " +
                              std::to_string(validated_size - 123457) + "\n"),
            std::string::npos)
      << server.log();
}

// The launcher's resume against the dev server: its downloader names the
// version its bytes came from in If-Range; the server appends the rest for
// that version only, and sends a changed file whole.
TEST_F(UpdateServerValidatorTest, OurDownloaderResumesOnlyTheVersionItsBytesCameFrom) {
  const long long have = 123457;
  const struct {
    const char *name;
    std::string validator;
    int status;
    long long sent;  // body bytes, as the server's log line gives them
  } cases[] = {
      {"its ETag", etag, 206, validated_size - have},
      {"its Last-Modified", validated_date, 206, validated_size - have},
      {"another version's ETag", "\"5f3a0000.0-100007\"", 200, validated_size},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = scratch / "download.tmp";
    write_file(destination, content.substr(0, have));
    vorn_http_downloader d;
    d.proxy_from_environment = 0;
    d.expected_size = validated_size;
    d.resume_from = have;
    d.if_range = c.validator.c_str();
    ASSERT_EQ(d.set_connection("127.0.0.1", server.port, 0), 1);
    EXPECT_EQ(d.download("127.0.0.1", "/file.bin", destination.c_str()), 1);
    EXPECT_EQ(d.status, c.status);
    EXPECT_TRUE(read_file(destination) == content) << "the downloaded file differs";
    EXPECT_NE(server.log().find("\"GET /file.bin HTTP/1.1\" " + std::to_string(c.status) + " " +
                                std::to_string(c.sent) + "\n"),
              std::string::npos)
        << server.log();
  }
}

TEST(UpdateServerCommandLineTest, BadUsageEndsWithStatusTwo) {
  temp_dir scratch;
  write_file(scratch / "plain-file", "not a directory");
  const std::string dir = scratch.path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--root", dir},
      {"--port", "0"},
      {"--root", dir, "--port"},
      {"--root", dir, "--port", "abc"},
      {"--root", dir, "--port", "70000"},
      {"--root", dir, "--port", "-1"},
      {"--root", dir, "--port", "0", "--throttle", "0"},
      {"--root", dir, "--port", "0", "--throttle", "fast"},
      {"--root", dir, "--port", "0", "--head-timeout", "0"},
      {"--root", dir, "--port", "0", "--head-timeout", "3600001"},
      {"--root", dir, "--port", "0", "--head-timeout", "soon"},
      {"--root", dir, "--port", "0", "--bind", "300.1.1.1"},
      {"--root", dir, "--port", "0", "--bind", "localhost"},
      {"--root", dir, "--port", "0", "--verbose"},
      {"--root", dir, "--port", "0", "extra"},
      {"--root", dir + "/missing", "--port", "0"},
      {"--root", scratch / "plain-file", "--port", "0"},
  };
  for (const std::vector<std::string> &arguments : cases) {
    std::vector<std::string> args = {server_program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::string shown;
    for (const std::string &a : arguments) shown += " " + a;
    SCOPED_TRACE(shown);
    program_result r = run_program(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("virelan-update-server: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
    EXPECT_EQ(r.out, "");
  }

  program_result help = run_program({server_program, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: virelan-update-server --root DIR --port N", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--head-timeout"), std::string::npos) << help.out;
}

}  // namespace
