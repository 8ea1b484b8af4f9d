// Connects over both address families, as happy eyeballs do, with real
// sockets on loopback: the downloader reaching servers on ::1 only, on
// 127.0.0.1 only, and past an IPv6 address whose connect never completes,
// by an IPv6 literal and by a name that resolves to both families; a
// proxy named that way; and a whole file from nginx over [::1].
//
// The name: this machine's /etc/hosts may map localhost to 127.0.0.1 alone
// and have no ip6-localhost, so the test program runs in a private mount
// namespace (entered before any thread starts) where /etc/hosts names
// `both_families_name` with ::1 and 127.0.0.1, as getaddrinfo reads it.
// Outside the namespace nothing changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/loopback_peers.h"

namespace {

constexpr const char *both_families_name = "virelan-both.test";

// Why the name cannot be resolved here ("" once it can).
std::string name_missing = "the private /etc/hosts was not set up";

// Enters a mount namespace of this process with an /etc/hosts of its own.
class hosts_environment : public testing::Environment {
 public:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      name_missing = "no private mount namespace here (needs root): cannot give " +
                     std::string(both_families_name) + " both families";
      return;
    }
    testing_support::write_file(dir_ / "hosts", std::string("127.0.0.1 localhost\n"
                                                            "127.0.0.1 ") +
                                                    both_families_name + "\n::1 " +
                                                    both_families_name + "\n");
    if (mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      name_missing = "cannot bind a private /etc/hosts";
      return;
    }
    name_missing.clear();
  }

 private:
  testing_support::temp_dir dir_;
};

const testing::Environment *const hosts = testing::AddGlobalTestEnvironment(new hosts_environment);

bool ipv6_loopback_works() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A listening socket on ::1 or 127.0.0.1 at `port` (0: any); IPv6 only, so
// the same port number stays free on 127.0.0.1.
int listen_on(int family, int port, int backlog) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage s{};
  socklen_t length;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&s), length) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr *>(&s), &length);
  return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port
                                       : reinterpret_cast<sockaddr_in *>(&s)->sin_port);
}

// Answers one request on `listener` (in a thread of its own) with a body
// that names the family it was served over, and keeps the request.
class one_answer_server {
 public:
  one_answer_server(int listener, const char *family) : listener_(listener), family_(family) {
    thread_ = std::thread([this] { serve(); });
  }
  ~one_answer_server() {
    stop_ = true;
    thread_done();
    close(listener_);
  }
  std::string request() {
    thread_done();
    return request_;
  }

 private:
  void thread_done() {
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    // Ten seconds: far past the race's 5 s bound.
    for (int waited = 0; waited < 100 && !stop_; ++waited) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request_.append(buffer, static_cast<size_t>(n));
      }
      const std::string body = std::string("served over ") + family_;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(fd, answer.data(), answer.size());
      close(fd);
      return;
    }
  }

  int listener_;
  const char *family_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An IPv6 listener whose connects hang: backlog 0, never accepting, its queue
// filled by connections of its own, after which Linux drops new SYNs. False
// when this kernel still answers them (`why` says so).
struct hanging_listener {
  int listener = -1;
  std::vector<int> fillers;

  bool start(int port, std::string *why) {
    listener = listen_on(AF_INET6, port, 0);
    if (listener < 0) {
      *why = "cannot listen on [::1]:" + std::to_string(port);
      return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // A few are enough: the queue of a backlog-0 listener holds one.
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers.push_back(fd);
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) return true;  // this one hangs: so will the next
    }
    *why = "a full accept queue on [::1] still completes connects here";
    return false;
  }
  ~hanging_listener() {
    for (int fd : fillers) close(fd);
    if (listener >= 0) close(listener);
  }
};

// Sets (or, for null, unsets) a variable for the scope; the old value after.
class scoped_env {
 public:
  scoped_env(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

struct fetched {
  std::string body;
  static int take(void *user, const char *data, int length) {
    static_cast<fetched *>(user)->body.append(data, static_cast<size_t>(length));
    return 1;
  }
};

// A download of "/which" from `host`:`port`: its body, "" when it failed.
std::string fetch(const char *host, int port) {
  vorn_http_downloader d;
  d.proxy_from_environment = 0;
  fetched out;
  d.data_callback = fetched::take;
  d.callback_user = &out;
  if (!d.set_connection(host, port, 0)) return "(not resolved)";
  if (!d.download(host, "/which")) return "(failed)";
  return out.body;
}

class DualStackConnectTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!ipv6_loopback_works())
      VIRELAN_MISSING_PEER("no IPv6 on the loopback interface (::1 cannot be bound)");
  }
};

// Which listeners run, what the download asks for, which family must serve
// it, and the log line of a connect that tried more than one address.
TEST_F(DualStackConnectTest, DownloadReachesTheFamilyThatAnswers) {
  enum listeners { v6_only, v4_only, v6_hangs_v4_answers };
  const struct {
    const char *name;
    listeners run;
    const char *host;  // null: the name of both families
    const char *served_over;
    const char *log_line;  // after "Connected to ", or null for none
  } cases[] = {
      {"IPv6 literal", v6_only, "::1", "IPv6", nullptr},
      {"IPv6 literal in brackets", v6_only, "[::1]", "IPv6", nullptr},
      {"both families, server on ::1 only", v6_only, nullptr, "IPv6", nullptr},
      {"both families, server on 127.0.0.1 only: IPv6 refused", v4_only, nullptr, "IPv4",
       "127.0.0.1 port @, attempt 2 of 2 started."},
      {"both families, IPv6 connect hangs", v6_hangs_v4_answers, nullptr, "IPv4",
       "127.0.0.1 port @, attempt 2 of 2 started."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host == nullptr && !name_missing.empty()) VIRELAN_MISSING_PEER(name_missing);
    // One port number for both families: free on each.
    int port = -1, v4 = -1, v6 = -1;
    for (int attempt = 0; attempt < 5 && (v4 < 0 || v6 < 0); ++attempt) {
      if (v4 >= 0) close(v4);
      if (v6 >= 0) close(v6);
      v4 = listen_on(AF_INET, 0, 4);
      port = port_of(v4);
      v6 = listen_on(AF_INET6, port, 4);
    }
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    std::unique_ptr<one_answer_server> server;
    hanging_listener hang;
    if (c.run == v6_only) {
      close(v4);
      server.reset(new one_answer_server(v6, "IPv6"));
    } else if (c.run == v4_only) {
      close(v6);
      server.reset(new one_answer_server(v4, "IPv4"));
    } else {
      close(v6);
      std::string why;
      if (!hang.start(port, &why)) {
        close(v4);
        VIRELAN_MISSING_PEER(why);
      }
      server.reset(new one_answer_server(v4, "IPv4"));
    }
    testing_support::log_capture log(3);
    const std::string body = fetch(c.host != nullptr ? c.host : both_families_name, port);
    EXPECT_EQ(body, std::string("served over ") + c.served_over);
    // The port is not HTTP's own, so the Host line names it.
    const std::string host_line =
        (c.host == nullptr ? std::string("Host: ") + both_families_name : "Host: [::1]") + ":" +
        std::to_string(port);
    EXPECT_NE(server->request().find(host_line + "\r\n"), std::string::npos) << server->request();
    const size_t at = log.text().find("Connected to ");
    if (c.log_line == nullptr) {
      EXPECT_EQ(at, std::string::npos) << log.text();
    } else {
      std::string line = c.log_line;
      line.replace(line.find('@'), 1, std::to_string(port));
      EXPECT_NE(log.text().find("Connected to " + line), std::string::npos) << log.text();
    }
  }
}

// Nothing listens on either family: the download fails as a network failure
// after both attempts, without waiting for the connect timeout.
TEST_F(DualStackConnectTest, BothFamiliesRefusedIsANetworkFailure) {
  if (!name_missing.empty()) VIRELAN_MISSING_PEER(name_missing);
  const int port = loopback_peers::free_loopback_port();
  vorn_http_downloader d;
  d.proxy_from_environment = 0;
  fetched out;
  d.data_callback = fetched::take;
  d.callback_user = &out;
  ASSERT_EQ(d.set_connection(both_families_name, port, 0), 1);
  ASSERT_EQ(d.server_addresses.count, 2);
  EXPECT_EQ(d.server_addresses.items[0].family(), AF_INET6);
  EXPECT_EQ(d.download(both_families_name, "/which"), 0);
  EXPECT_EQ(d.failure, vorn_http_downloader::failed_network);
  EXPECT_EQ(d.socket.last_error, net_connection_refused);
}

// A plain request through a proxy named by a name of both families reaches
// the proxy over IPv4 when only that answers, and names an IPv6 server in
// brackets in its absolute request line.
TEST_F(DualStackConnectTest, ProxyNamedForBothFamiliesIsReachedAndTheServerBracketed) {
  if (!name_missing.empty()) VIRELAN_MISSING_PEER(name_missing);
  const int v4 = listen_on(AF_INET, 0, 4);
  ASSERT_GE(v4, 0);
  one_answer_server proxy(v4, "IPv4");
  const std::string url =
      std::string("http://") + both_families_name + ":" + std::to_string(port_of(v4)) + "/";
  scoped_env http_proxy("http_proxy", url.c_str());
  scoped_env no_proxy("no_proxy", nullptr);
  scoped_env no_proxy_upper("NO_PROXY", nullptr);
  vorn_http_downloader d;
  fetched out;
  d.data_callback = fetched::take;
  d.callback_user = &out;
  ASSERT_EQ(d.set_connection("::1", 8080, 0), 1);
  ASSERT_EQ(d.proxy.use, 1);
  EXPECT_EQ(d.download("::1", "/which"), 1);
  EXPECT_EQ(out.body, "served over IPv4");
  EXPECT_EQ(proxy.request().rfind("GET http://[::1]:8080/which HTTP/1.1\r\n", 0), 0u)
      << proxy.request();
}

// A whole file from nginx listening on [::1], byte for byte.
TEST_F(DualStackConnectTest, FileFromNginxOverIPv6ArrivesWhole) {
  loopback_peers::nginx_server nginx;
  nginx.also_ipv6 = true;
  std::string why;
  if (!nginx.start(&why)) VIRELAN_MISSING_PEER(why);
  std::string content;
  // 3 MiB of varied bytes: several reads of the downloader's block.
  for (unsigned i = 0; content.size() < 3u << 20; ++i)
    content.push_back(static_cast<char>((i * 2654435761u) >> 24));
  nginx.publish("game/client.bin", content);
  testing_support::temp_dir dir;
  const std::string destination = dir / "client.bin";
  vorn_http_downloader d;
  d.proxy_from_environment = 0;
  ASSERT_EQ(d.set_connection("::1", nginx.port(), 0), 1);
  ASSERT_EQ(d.download("::1", "/game/client.bin", destination.c_str()), 1);
  EXPECT_EQ(d.socket.address.family(), AF_INET6);
  EXPECT_TRUE(testing_support::read_file(destination) == content);
}

}  // namespace
