// Downloads from real servers on loopback: nginx for plain static files, the
// crafted Python server for unusual and broken answers, and openssl s_server
// for TLS (with a certificate from the test's own trusted authority; the
// verification itself is verified_tls_test's). Each test starts the server it needs and stops it
// again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/peer_required.h"
#include "common/test_support.h"
#include "http/http_downloader.h"
#include "integration/loopback_peers.h"
#include "integration/test_certificates.h"
#include "integration/update_lists.h"
#include "net/tls_startup.h"

namespace {

using update_lists::random_bytes;

using loopback_peers::crafted_server;
using loopback_peers::nginx_server;
using loopback_peers::tls_file_server;
using testing_support::log_capture;
using testing_support::path_exists;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

constexpr int block_size = vorn_http_downloader::block_size;

// The process-wide TLS context, built once before any test runs.
class tls_library : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(1, vorn_ssl_startup()); }
};
[[maybe_unused]] ::testing::Environment *const tls_environment =
    ::testing::AddGlobalTestEnvironment(new tls_library);

// What the downloader told its callbacks, in order.
struct recorder {
  std::string data;
  std::vector<int> blocks;
  std::vector<std::pair<long long, long long>> progress;
  std::string order;  // one 'd' per data block and one 'p' per progress call
  int refuse_block = -1;

  static int on_data(void *user, const char *data, int length) {
    recorder *r = static_cast<recorder *>(user);
    r->data.append(data, static_cast<size_t>(length));
    r->order.push_back('d');
    r->blocks.push_back(length);
    return static_cast<int>(r->blocks.size()) - 1 == r->refuse_block ? 0 : 1;
  }
  static void on_progress(void *user, long long received, long long total) {
    recorder *r = static_cast<recorder *>(user);
    r->progress.emplace_back(received, total);
    r->order.push_back('p');
  }
};

// The name the kernel shows for a descriptor open on `path`.
std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  const size_t slash = path.rfind('/');
  if (realpath(path.substr(0, slash).c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + path.substr(slash);
}

// True when this process holds a descriptor on `path` (removed or not).
bool descriptor_open_on(const std::string &path) {
  const std::string name = canonical(path);
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const std::string t(target);
    if (t == name || t == name + " (deleted)") found = true;
  }
  closedir(fds);
  return found;
}

// A file-mode download of `path` from 127.0.0.1:port, with progress reported
// to `r` when it is given. Whatever the outcome, the destination must be
// closed when download() returns, before the downloader goes away.
int download_file(int port, const std::string &path, const std::string &destination,
                  recorder *r = nullptr, int tls = 0) {
  vorn_http_downloader d;
  if (r != nullptr) {
    d.progress_callback = recorder::on_progress;
    d.callback_user = r;
  }
  if (!d.set_connection("127.0.0.1", port, tls)) return -1;
  const int result = d.download("127.0.0.1", path.c_str(), destination.c_str());
  EXPECT_FALSE(descriptor_open_on(destination))
      << "download() returned " << result << " with the destination still open";
  return result;
}

int download_to_callback(int port, const std::string &path, recorder &r, int tls = 0) {
  vorn_http_downloader d;
  d.data_callback = recorder::on_data;
  d.progress_callback = recorder::on_progress;
  d.callback_user = &r;
  if (!d.set_connection("127.0.0.1", port, tls)) return -1;
  return d.download("127.0.0.1", path.c_str());
}

// Progress of a complete body of `size` bytes announced as `total`: (0, total)
// once before the first block, then the growing count after every block, none
// at all for an empty body.
void expect_complete_progress(const recorder &r, int size, int total) {
  if (size == 0) {
    EXPECT_TRUE(r.progress.empty());
    return;
  }
  ASSERT_GE(r.progress.size(), 2u);
  EXPECT_EQ(std::make_pair(0LL, static_cast<long long>(total)), r.progress.front());
  int previous = 0;
  for (size_t i = 1; i < r.progress.size(); ++i) {
    EXPECT_EQ(total, r.progress[i].second) << "call " << i;
    EXPECT_GT(r.progress[i].first, previous) << "call " << i;
    EXPECT_LE(r.progress[i].first - previous, block_size) << "call " << i;
    previous = r.progress[i].first;
  }
  EXPECT_EQ(size, r.progress.back().first);
}

// In data-callback mode each block is followed by its progress call, which
// counts it.
void expect_progress_after_each_block(const recorder &r) {
  ASSERT_EQ(r.blocks.size() + 1, r.progress.size());
  std::string order = "p";
  int received = 0;
  for (size_t i = 0; i < r.blocks.size(); ++i) {
    order += "dp";
    received += r.blocks[i];
    EXPECT_EQ(received, r.progress[i + 1].first) << "block " << i;
  }
  EXPECT_EQ(order, r.order);
}

// ---------------------------------------------------------------------------
// nginx: plain static files.

class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!nginx_.start(&why)) VIRELAN_MISSING_PEER(why);
  }

  nginx_server nginx_;
  temp_dir dir_;
};

struct served_file {
  const char *name;
  size_t size;
};

void PrintTo(const served_file &f, std::ostream *out) { *out << f.name; }

class NginxFileSizesTest : public NginxDownloadTest,
                           public ::testing::WithParamInterface<served_file> {};

TEST_P(NginxFileSizesTest, FileModeWritesTheExactBytesAndReportsEveryBlock) {
  const std::string content = random_bytes(GetParam().size, 7);
  nginx_.publish(GetParam().name, content);
  const std::string destination = dir_ / "out.bin";
  recorder r;

  EXPECT_EQ(1, download_file(nginx_.port(), std::string("/") + GetParam().name, destination, &r));

  ASSERT_TRUE(path_exists(destination));
  EXPECT_TRUE(read_file(destination) == content) << "the file differs from the served one";
  const int size = static_cast<int>(content.size());
  expect_complete_progress(r, size, size);
}

TEST_P(NginxFileSizesTest, CallbackModeDeliversTheExactBytesAndReportsEveryBlock) {
  const std::string content = random_bytes(GetParam().size, 11);
  nginx_.publish(GetParam().name, content);
  recorder r;

  EXPECT_EQ(1, download_to_callback(nginx_.port(), std::string("/") + GetParam().name, r));

  EXPECT_TRUE(r.data == content) << "received " << r.data.size() << " of " << content.size()
                                 << " bytes, or different ones";
  const int size = static_cast<int>(content.size());
  expect_complete_progress(r, size, size);
  if (size > 0) expect_progress_after_each_block(r);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NginxFileSizesTest,
                         ::testing::Values(served_file{"empty.bin", 0}, served_file{"few.bin", 5},
                                           served_file{"several-mib.bin", 3 * 1024 * 1024 + 17}),
                         [](const ::testing::TestParamInfo<served_file> &info) {
                           return std::string(info.param.size == 0   ? "Empty"
                                              : info.param.size < 10 ? "FewBytes"
                                                                     : "SeveralMiB");
                         });

TEST_F(NginxDownloadTest, NotFoundLeavesAnExistingDestinationUntouched) {
  log_capture log;
  const std::string destination = dir_ / "kept.bin";
  write_file(destination, "the previous version");
  // An old time stamp, so that any rewrite would show.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, destination.c_str(), old_times, 0));
  recorder r;

  EXPECT_EQ(0, download_file(nginx_.port(), "/missing.bin", destination, &r));

  EXPECT_EQ("the previous version", read_file(destination));
  struct stat st;
  ASSERT_EQ(0, stat(destination.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
  EXPECT_TRUE(r.progress.empty());
  EXPECT_NE(std::string::npos,
            log.text().find("Warning in vorn_http_downloader::callback_message_received(), "
                            "download failed for file '" +
                            destination + "'.  Aborting download."))
      << log.text();
}

TEST_F(NginxDownloadTest, NotFoundFailsInCallbackModeWithoutDeliveringTheErrorPage) {
  log_capture log;
  recorder r;

  EXPECT_EQ(0, download_to_callback(nginx_.port(), "/missing.bin", r));

  EXPECT_TRUE(r.blocks.empty());
  EXPECT_TRUE(r.progress.empty());
  EXPECT_NE(std::string::npos,
            log.text().find("Warning in vorn_http_downloader::callback_message_received(), "
                            "download failed in callback mode."))
      << log.text();
}

// ---------------------------------------------------------------------------
// The crafted server: unusual and broken answers.

class CraftedServerTest : public ::testing::Test {
 protected:
  // Starts the server with `arguments`; false (the test skipped) when it
  // cannot run.
  bool start(const std::vector<std::string> &arguments = {}) {
    std::string why;
    if (!server_.start(arguments, &why)) {
      skip_reason_ = why;
      return false;
    }
    return true;
  }

  crafted_server server_;
  temp_dir dir_;
  std::string skip_reason_;
};

constexpr const char *closed_early =
    "Error in vorn_http_downloader::download(), connection closed before the response was "
    "complete.";
constexpr const char *fetch_failed =
    "Error in vorn_http_downloader::download(), http data fetch failed.";

struct crafted_case {
  const char *name;
  const char *mode;
  int body_size;
  int expected;
  // Complete answers: the total the progress calls carry (-1 without a
  // length). Failures: ignored.
  int total;
  // A line the log must hold; null for none.
  const char *message;
  // For failures: whether the destination may exist afterwards (a 200 opened
  // it before the answer broke off).
  bool destination_created;
};

// Body sizes: "big" spans many reads, "small" suits the slow answer.
constexpr int big = 100 * 1024 + 3;
constexpr int small = 40;

const crafted_case crafted_cases[] = {
    {"ChunkedBodyIsComplete", "chunked", big, 1, -1, nullptr, true},
    {"CloseDelimitedBodyIsComplete", "close-delimited", big, 1, -1, nullptr, true},
    {"LfOnlyLinesWithCloseDelimitedBodyAreComplete", "lf-only", big, 1, -1, nullptr, true},
    {"SlowlyArrivingBodyIsComplete", "slow", small, 1, small, nullptr, true},
    // The 301 leads to "/ok/elsewhere": the body is the one of that answer.
    {"RedirectIsFollowedToItsTarget", "301", big, 1, big, nullptr, true},
    {"ServerErrorFails", "500", big, 0, 0, "download failed for file", false},
    {"CloseInMidBodyFails", "close-mid-body", big, 0, 0, closed_early, true},
    {"CloseBeforeTheStatusLineFails", "close-before-status", big, 0, 0, closed_early, false},
    {"CloseInsideTheHeaderSectionFails", "close-in-headers", big, 0, 0, closed_early, false},
    {"ChunkedBodyCutBeforeItsLastChunkFails", "chunked-cut", big, 0, 0, closed_early, true},
    {"ResetInMidBodyFails", "reset-mid-body", big, 0, 0,
     "Error in vorn_http_downloader::download(), blocking read failed, not all bytes read.", true},
};

void PrintTo(const crafted_case &c, std::ostream *out) { *out << c.name; }

class CraftedAnswerTest : public CraftedServerTest,
                          public ::testing::WithParamInterface<crafted_case> {};

TEST_P(CraftedAnswerTest, FileModeOutcomeAndTheDestinationIsClosed) {
  const crafted_case &c = GetParam();
  const std::string body = random_bytes(static_cast<size_t>(c.body_size), 3);
  if (!start({"--body", server_.file("body.bin", body)})) VIRELAN_MISSING_PEER(skip_reason_);
  log_capture log;
  const std::string destination = dir_ / "out.bin";
  recorder r;

  EXPECT_EQ(c.expected, download_file(server_.port(), std::string("/") + c.mode, destination, &r));

  if (c.expected == 1) {
    EXPECT_TRUE(read_file(destination) == body) << "the file differs from the body sent";
    expect_complete_progress(r, c.body_size, c.total);
  } else if (!c.destination_created) {
    EXPECT_FALSE(path_exists(destination));
  }
  if (c.message != nullptr) {
    EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
  }
}

TEST_P(CraftedAnswerTest, CallbackModeOutcome) {
  const crafted_case &c = GetParam();
  const std::string body = random_bytes(static_cast<size_t>(c.body_size), 5);
  if (!start({"--body", server_.file("body.bin", body)})) VIRELAN_MISSING_PEER(skip_reason_);
  recorder r;

  EXPECT_EQ(c.expected, download_to_callback(server_.port(), std::string("/") + c.mode, r));

  if (c.expected == 1) {
    EXPECT_TRUE(r.data == body) << "received " << r.data.size() << " of " << body.size()
                                << " bytes, or different ones";
    expect_complete_progress(r, c.body_size, c.total);
    expect_progress_after_each_block(r);
  } else {
    // Whatever arrived before the answer broke off is a prefix of the body.
    EXPECT_EQ(0, body.compare(0, r.data.size(), r.data));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, CraftedAnswerTest, ::testing::ValuesIn(crafted_cases),
                         [](const ::testing::TestParamInfo<crafted_case> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(CraftedServerTest, ResetWithoutProgressCallbackRemovesThePartialFile) {
  const std::string body = random_bytes(big, 19);
  if (!start({"--mode", "reset-mid-body", "--body", server_.file("body.bin", body)}))
    VIRELAN_MISSING_PEER(skip_reason_);
  log_capture log;
  const std::string destination = dir_ / "out.bin";

  EXPECT_EQ(0, download_file(server_.port(), "/", destination));

  EXPECT_NE(std::string::npos,
            log.text().find("Error in vorn_http_downloader::download(), blocking read failed, "
                            "unknown file state.  Deleting file."))
      << log.text();
  EXPECT_FALSE(path_exists(destination));
}

// The server sends each 4-byte piece only once the block before it was
// handed over (the data callback opens the gate), so every piece is a read of
// its own however the machine is loaded.
struct gated_recorder : recorder {
  std::string gate_dir;
  static int on_data(void *user, const char *data, int length) {
    auto *r = static_cast<gated_recorder *>(user);
    const int result = recorder::on_data(user, data, length);
    write_file(r->gate_dir + "/" + std::to_string(r->blocks.size()), "");
    return result;
  }
};

TEST_F(CraftedServerTest, SlowBodyArrivesInManyBlocks) {
  gated_recorder r;
  r.gate_dir = dir_.path();
  if (!start({"--mode", "gated", "--gate-dir", r.gate_dir, "--body",
              server_.file("body.bin", std::string(small, 'x')), "--piece", "4"}))
    VIRELAN_MISSING_PEER(skip_reason_);
  vorn_http_downloader d;
  d.data_callback = gated_recorder::on_data;
  d.progress_callback = recorder::on_progress;
  d.callback_user = &r;
  ASSERT_EQ(1, d.set_connection("127.0.0.1", server_.port(), 0));

  EXPECT_EQ(1, d.download("127.0.0.1", "/"));

  EXPECT_EQ(std::string(small, 'x'), r.data);
  EXPECT_EQ(std::vector<int>(small / 4, 4), r.blocks);
  expect_progress_after_each_block(r);
}

TEST_F(CraftedServerTest, StalledServerIsAwaitedAcrossTimeoutSteps) {
  if (!start({"--mode", "stall", "--stall", "6"})) VIRELAN_MISSING_PEER(skip_reason_);
  const auto begin = std::chrono::steady_clock::now();
  recorder r;

  EXPECT_EQ(1, download_to_callback(server_.port(), "/anything", r));

  // Longer than one 5 s wait of the socket: the download waited again.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
  EXPECT_EQ("crafted body\n", r.data);
}

TEST_F(CraftedServerTest, RefusedBlockIsCountedInProgressAndFailsTheDownload) {
  const std::string body = random_bytes(big, 9);
  if (!start({"--mode", "ok", "--body", server_.file("body.bin", body)}))
    VIRELAN_MISSING_PEER(skip_reason_);
  log_capture log;
  recorder r;
  r.refuse_block = 0;

  EXPECT_EQ(0, download_to_callback(server_.port(), "/", r));

  ASSERT_EQ(1u, r.blocks.size());
  ASSERT_EQ(2u, r.progress.size());
  EXPECT_EQ(std::make_pair(0LL, static_cast<long long>(big)), r.progress[0]);
  EXPECT_EQ(std::make_pair(static_cast<long long>(r.blocks[0]), static_cast<long long>(big)),
            r.progress[1]);
  EXPECT_EQ("pdp", r.order);
  EXPECT_NE(std::string::npos, log.text().find(fetch_failed)) << log.text();
}

TEST_F(CraftedServerTest, RawAnswerIsWrittenByteForByte) {
  // A counted body whose bytes include line ends and NULs, sent as one block
  // with its head.
  const std::string body = std::string("line\r\n\0\n\r", 9) + random_bytes(3000, 13);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  if (!start({"--mode", "raw", "--raw", server_.file("answer.bin", answer)}))
    VIRELAN_MISSING_PEER(skip_reason_);
  const std::string destination = dir_ / "out.bin";

  EXPECT_EQ(1, download_file(server_.port(), "/x", destination));

  EXPECT_TRUE(read_file(destination) == body);
}

// A download that holds a copy asks on its validators; a value with a
// control character is never sent. A 304 to a condition is its own outcome:
// success with `not_modified`, no body, no file. A 304 to a plain request is
// a refused answer, not a failure of the network.
TEST(DownloaderConditionalTest, A304AnswersOnlyTheConditionAsked) {
  const char *const date = "Sat, 12 Dec 2026 10:00:00 GMT";
  const struct {
    const char *name;
    const char *if_none_match, *if_modified_since;
    std::vector<std::string> asked;  // the fields the server saw
    int result, not_modified, failure;
  } cases[] = {
      {"both validators",
       "\"v1\"",
       date,
       {"if-none-match \"v1\"", std::string("if-modified-since ") + date},
       1,
       1,
       vorn_http_downloader::failed_nothing},
      {"an ETag alone",
       "\"v1\"",
       nullptr,
       {"if-none-match \"v1\""},
       1,
       1,
       vorn_http_downloader::failed_nothing},
      {"a date alone",
       "",
       date,
       {std::string("if-modified-since ") + date},
       1,
       1,
       vorn_http_downloader::failed_nothing},
      {"an ETag with a line break (never sent)",
       "\"v1\"\r\nX-Injected: 1",
       nullptr,
       {},
       0,
       0,
       vorn_http_downloader::failed_answer},
      {"no condition", nullptr, nullptr, {}, 0, 0, vorn_http_downloader::failed_answer},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    crafted_server server;
    std::string why;
    temp_dir dir;
    write_file(dir / "304",
               "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 99\r\n\r\n");
    if (!server.start({"--mode", "raw", "--raw", dir / "304"}, &why)) VIRELAN_MISSING_PEER(why);
    const std::string destination = dir / "out.bin";
    vorn_http_downloader downloader;
    downloader.proxy_from_environment = 0;
    downloader.if_none_match = c.if_none_match;
    downloader.if_modified_since = c.if_modified_since;
    ASSERT_EQ(downloader.set_connection("127.0.0.1", server.port(), 0), 1);

    EXPECT_EQ(downloader.download("127.0.0.1", "/list.gz", destination.c_str()), c.result);

    EXPECT_EQ(downloader.not_modified, c.not_modified);
    EXPECT_EQ(downloader.failure, c.failure);
    EXPECT_EQ(downloader.status, 304);
    EXPECT_FALSE(path_exists(destination));
    std::vector<std::string> asked;
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);)
      if (line.rfind("if-", 0) == 0) asked.push_back(line);
    EXPECT_EQ(asked, c.asked);
  }
}

// Answers whose framing a client can get wrong, each sent as one write and
// cut in two at every offset (the halves 10 ms apart, so that they arrive in
// separate reads): the outcome and the file must not depend on the cut.
struct framing_case {
  const char *name;
  std::string answer;
  int expected;
  const char *file;  // the destination afterwards; null: must not exist
};

const framing_case framing_cases[] = {
    // Bytes after a complete answer are not a second answer: the connection
    // is closed, and the file holds the first body.
    {"a second response after the first",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG",
     1, "hello"},
    {"a trailer after the last chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Check: 1\r\n\r\n",
     1, "hello"},
    {"a bare-LF answer closed right after its header section",
     "HTTP/1.0 200 OK\nContent-Type: application/octet-stream\n\n", 1, ""},
    {"a bare-LF answer whose body runs to the close", "HTTP/1.0 200 OK\n\nhello", 1, "hello"},
    {"interim 100 and 103 before the answer",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     1, "hello"},
    {"an empty reason phrase", "HTTP/1.1 200 \r\nContent-Length: 5\r\n\r\nhello", 1, "hello"},
    {"two lengths that disagree",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", 0, nullptr},
    {"a garbled length", "HTTP/1.1 200 OK\r\nContent-Length: 5xyz\r\n\r\nhello", 0, nullptr},
    {"101 is not an interim answer", "HTTP/1.1 101 Switching Protocols\r\n\r\nhello", 0, nullptr},
    // De-chunked, the body would be saved still in a coding nothing undoes.
    {"chunked before another coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
     nullptr},
};

TEST(DownloaderFramingTest, FramingFaultsGiveOneOutcomeWhereverTheDataIsCut) {
  for (const framing_case &c : framing_cases) {
    SCOPED_TRACE(c.name);
    crafted_server server;
    std::string why;
    if (!server.start(
            {"--mode", "split", "--delay", "0.01", "--raw", server.file("answer.bin", c.answer)},
            &why))
      VIRELAN_MISSING_PEER(why);
    temp_dir dir;
    const std::string destination = dir / "out.bin";
    for (size_t cut = 0; cut < c.answer.size(); ++cut) {
      unlink(destination.c_str());
      const int result = download_file(server.port(), "/split/" + std::to_string(cut), destination);
      const bool exists = path_exists(destination);
      const std::string content = exists ? read_file(destination) : "";
      if (result != c.expected || exists != (c.file != nullptr) ||
          (c.file != nullptr && content != c.file)) {
        ADD_FAILURE() << "cut at " << cut << ": result " << result << ", file "
                      << (exists ? "'" + content + "'" : "missing");
        break;
      }
    }
  }
}

// The sizes a caller knows: a length that differs from the expected size
// fails before the destination is touched; a body longer than it (or than the
// limit) fails at the first byte past it, with no byte past it written.
TEST(DownloaderSizeTest, NoBodyGoesPastTheSizeTheCallerKnows) {
  const std::string body = random_bytes(100, 29);
  struct size_case {
    const char *name;
    const char *mode;
    long long expected_size, maximum_size;
    int result;
    const char *message;
  } cases[] = {
      {"the expected size", "ok", 100, -1, 1, nullptr},
      {"a length other than the expected size", "ok", 99, -1, 0,
       "the response announces 100 bytes where 99 were expected"},
      {"a huge length", "huge-length", 100, -1, 0,
       "the response announces 2000000000 bytes where 100 were expected"},
      {"a huge length past the limit", "huge-length", -1, 4096, 0, "more than the limit of 4096"},
      {"a body without length past the expected size", "endless-unframed", 100, -1, 0,
       "the body goes on past 100 bytes, the expected size"},
      {"an endless chunked body past the limit", "endless-chunked", -1, 100000, 0,
       "the body goes on past 100000 bytes, the limit"},
      // The answer is whole at its length; what follows is ignored.
      {"a body longer than its length", "longer-than-length", 100, -1, 1, nullptr},
  };
  crafted_server server;
  std::string why;
  if (!server.start({"--body", server.file("body.bin", body)}, &why)) VIRELAN_MISSING_PEER(why);
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string destination = dir / "out.bin";
    write_file(destination, "old");
    log_capture log;
    vorn_http_downloader d;
    d.expected_size = c.expected_size;
    d.maximum_size = c.maximum_size;
    ASSERT_EQ(1, d.set_connection("127.0.0.1", server.port(), 0));
    EXPECT_EQ(c.result,
              d.download("127.0.0.1", (std::string("/") + c.mode).c_str(), destination.c_str()));
    const long long limit = c.expected_size >= 0 ? c.expected_size : c.maximum_size;
    EXPECT_LE(static_cast<long long>(read_file(destination).size()), limit);
    if (c.result == 1) {
      EXPECT_TRUE(read_file(destination) == body);
    }
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
    }
    if (std::string(c.name).find("length other") != std::string::npos) {
      // Refused before the destination was opened.
      EXPECT_EQ("old", read_file(destination));
    }
  }
}

// A clock that moves one second at every reading: a test's minute of stall
// passes in sixty reads.
long long simulated_ms = 0;
long long simulated_clock() { return simulated_ms += 1000; }

vorn_transfer_deadline simulated_deadline() {
  vorn_transfer_deadline deadline;
  deadline.clock = simulated_clock;
  deadline.wait_ms = 20;
  return deadline;
}

TEST(DownloaderDeadlineTest, AStalledTransferFailsAndASlowOneDoesNot) {
  struct deadline_case {
    const char *name;
    std::vector<std::string> arguments;
    const char *path;
    int result;
  } cases[] = {
      {"silent after accept", {"--mode", "silent"}, "/", 0},
      {"one byte at a time", {"--mode", "drip", "--delay", "0.01"}, "/", 0},
      // 4 KiB pieces at every read: slow in simulated time, but moving.
      {"slow but working", {"--mode", "slow", "--piece", "4096", "--delay", "0.02"}, "/", 1},
  };
  const std::string body = random_bytes(200 * 1024, 31);
  for (const deadline_case &c : cases) {
    SCOPED_TRACE(c.name);
    crafted_server server;
    std::string why;
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--body");
    arguments.push_back(server.file("body.bin", body));
    if (!server.start(arguments, &why)) VIRELAN_MISSING_PEER(why);
    log_capture log;
    recorder r;
    vorn_http_downloader d;
    d.data_callback = recorder::on_data;
    d.callback_user = &r;
    d.deadline = simulated_deadline();
    ASSERT_EQ(1, d.set_connection("127.0.0.1", server.port(), 0));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(c.result, d.download("127.0.0.1", c.path));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    if (c.result == 0) {
      EXPECT_NE(std::string::npos,
                log.text().find("Error in vorn_http_downloader::download(), transfer stalled: "
                                "fewer than 1024 bytes in 60000 ms."))
          << log.text();
    } else {
      EXPECT_TRUE(r.data == body);
    }
  }
}

// The same deadline on the real clock, shortened to two seconds.
TEST(DownloaderDeadlineTest, ASilentServerIsLeftAfterTheWindowInRealTime) {
  crafted_server server;
  std::string why;
  if (!server.start({"--mode", "silent"}, &why)) VIRELAN_MISSING_PEER(why);
  log_capture log;
  recorder r;
  vorn_http_downloader d;
  d.data_callback = recorder::on_data;
  d.callback_user = &r;
  d.deadline.window_ms = 2000;
  d.deadline.wait_ms = 500;
  ASSERT_EQ(1, d.set_connection("127.0.0.1", server.port(), 0));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(0, d.download("127.0.0.1", "/"));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_NE(std::string::npos,
            log.text().find("transfer stalled: fewer than 1024 bytes in 2000 ms"))
      << log.text();
}

TEST_F(CraftedServerTest, UnopenableDestinationFailsTheDownload) {
  if (!start({"--mode", "ok"})) VIRELAN_MISSING_PEER(skip_reason_);
  log_capture log;
  // A plain file where a directory is expected stops root too.
  write_file(dir_ / "plain", "");
  const std::string destination = dir_ / "plain/out.bin";

  EXPECT_EQ(0, download_file(server_.port(), "/", destination));

  EXPECT_NE(std::string::npos,
            log.text().find("Warning in vorn_http_downloader::callback_message_received(), unable "
                            "to open output file '" +
                            destination + "'.  Aborting download."))
      << log.text();
}

// The file size limit stands in for a full disk: writes past it fail.
struct write_failure_case {
  const char *name;
  int body_size;
  rlim_t limit;
};

TEST(DownloaderWriteFailureTest, DataThatCannotBeWrittenFailsTheDownload) {
  const write_failure_case cases[] = {
      // The body fits the stream's buffer: only the final flush meets the limit.
      {"at the final flush", 3000, 1000},
      // A write during the body meets it.
      {"in mid-body", big, 20 * 1024},
  };
  for (const write_failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    crafted_server server;
    std::string why;
    if (!server.start({"--mode", "ok", "--body",
                       server.file("body.bin", random_bytes(static_cast<size_t>(c.body_size), 23))},
                      &why))
      VIRELAN_MISSING_PEER(why);
    temp_dir dir;
    const std::string destination = dir / "out.bin";
    log_capture log;
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    const rlimit limited = {c.limit, saved.rlim_max};
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));

    const int result = download_file(server.port(), "/", destination);

    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(0, result);
    EXPECT_NE(std::string::npos,
              log.text().find("Warning in vorn_http_downloader::callback_content_data_received(), "
                              "unable to write all data to disk.  Bailing."))
        << log.text();
  }
}

// ---------------------------------------------------------------------------
// Resume: the destination already holds the body's first bytes.

// A file-mode download that resumes after the first `have` bytes of a body of
// `size` bytes.
struct resumed_download {
  int result = -1;
  int failure = -1;
  recorder progress;
};

resumed_download resume_download(int port, const std::string &destination, long long have,
                                 long long size, const char *if_range = nullptr) {
  resumed_download out;
  vorn_http_downloader d;
  d.if_range = if_range;
  d.progress_callback = recorder::on_progress;
  d.callback_user = &out.progress;
  d.expected_size = size;
  d.resume_from = have;
  if (!d.set_connection("127.0.0.1", port, 0)) return out;
  out.result = d.download("127.0.0.1", "/file", destination.c_str());
  out.failure = d.failure;
  return out;
}

TEST(DownloaderResumeTest, OnlyTheRangeAskedForIsAppended) {
  using D = vorn_http_downloader;
  const std::string body = random_bytes(300000, 41);
  const long long have = 123457;
  enum outcome { whole, unchanged, longer_prefix };
  const struct {
    const char *name;
    std::vector<std::string> arguments;
    int result;
    int failure;
    outcome file;
    long long first_progress;          // received at the first progress call, -1 none
    const char *raw_answer = nullptr;  // sent instead of what `arguments` say
  } cases[] = {
      {"the rest as asked", {"--mode", "ranged"}, 1, D::failed_nothing, whole, have},
      // A 200 is the whole body: written from byte 0 over the old bytes.
      {"a server that ignores the range", {"--mode", "ok"}, 1, D::failed_nothing, whole, 0},
      {"a range that starts a byte early",
       {"--mode", "bad-range"},
       0,
       D::failed_range,
       unchanged,
       -1},
      {"range not satisfiable",
       {},
       0,
       D::failed_range,
       unchanged,
       -1,
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */300000\r\n"
       "Content-Length: 0\r\n\r\n"},
      // The reader refuses the answer before the range is looked at.
      {"two Content-Range lines",
       {},
       0,
       D::failed_answer,
       unchanged,
       -1,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 123456-299999/300000\r\n"
       "Content-Range: bytes 123457-299999/300000\r\nContent-Length: 176543\r\n\r\nxyz"},
      {"not found", {"--mode", "404"}, 0, D::failed_answer, unchanged, -1},
      {"a reset before the answer",
       {"--mode", "flaky", "--failures", "1"},
       0,
       D::failed_network,
       unchanged,
       -1},
      {"cut again in the rest",
       {"--mode", "cut", "--failures", "1"},
       0,
       D::failed_network,
       longer_prefix,
       have},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    crafted_server server;
    std::vector<std::string> arguments = c.arguments;
    if (c.raw_answer != nullptr)
      arguments = {"--mode", "raw", "--raw", server.file("answer.txt", c.raw_answer)};
    arguments.insert(arguments.end(), {"--body", server.file("body.bin", body)});
    std::string why;
    if (!server.start(arguments, &why)) VIRELAN_MISSING_PEER(why);
    temp_dir dir;
    const std::string destination = dir / "download.tmp";
    write_file(destination, body.substr(0, have));
    log_capture log;

    const resumed_download r =
        resume_download(server.port(), destination, have, static_cast<long long>(body.size()));

    EXPECT_EQ(c.result, r.result) << log.text();
    EXPECT_EQ(c.failure, r.failure);
    const std::string after = read_file(destination);
    if (c.file == whole) {
      EXPECT_TRUE(after == body);
    }
    if (c.file == unchanged) {
      EXPECT_TRUE(after == body.substr(0, have));
    }
    if (c.file == longer_prefix) {
      EXPECT_GT(after.size(), static_cast<size_t>(have));
      EXPECT_TRUE(body.compare(0, after.size(), after) == 0);
    }
    EXPECT_NE(std::string::npos, server.log().find("range bytes=123457-\n")) << server.log();
    if (c.first_progress < 0) {
      EXPECT_TRUE(r.progress.progress.empty());
    } else {
      // Whole-file figures: a resumed body counts from where it resumed.
      ASSERT_FALSE(r.progress.progress.empty());
      EXPECT_EQ(std::make_pair(c.first_progress, static_cast<long long>(body.size())),
                r.progress.progress.front());
      if (c.file == whole) {
        EXPECT_EQ(static_cast<long long>(body.size()), r.progress.progress.back().first);
      }
    }
  }
}

TEST_F(NginxDownloadTest, AResumedDownloadAsksNginxForTheRest) {
  const std::string body = random_bytes(2 * 1024 * 1024 + 5, 43);
  nginx_.publish("file", body);
  const std::string destination = dir_ / "download.tmp";
  const long long have = 1000001;
  write_file(destination, body.substr(0, have));

  const resumed_download r =
      resume_download(nginx_.port(), destination, have, static_cast<long long>(body.size()));

  EXPECT_EQ(1, r.result);
  EXPECT_TRUE(read_file(destination) == body);
  EXPECT_TRUE(testing_support::eventually(5, [&] {
    return nginx_.ranges_log().find("GET /file HTTP/1.1 206 bytes=1000001-") != std::string::npos;
  })) << nginx_.ranges_log();
}

// A resume names the version its bytes came from: nginx appends the rest
// only for that version's ETag or date, and sends the whole file otherwise.
TEST_F(NginxDownloadTest, AResumeAppendsOnlyTheVersionItsBytesCameFrom) {
  const std::string body = random_bytes(1024 * 1024 + 7, 44);
  nginx_.publish("file", body);
  const std::string destination = dir_ / "download.tmp";
  // The validators nginx gives the file.
  vorn_http_downloader first;
  ASSERT_EQ(1, first.set_connection("127.0.0.1", nginx_.port(), 0));
  ASSERT_EQ(1, first.download("127.0.0.1", "/file", destination.c_str()));
  const std::string etag = first.etag, date = first.last_modified;
  ASSERT_EQ('"', etag[0]) << etag;
  ASSERT_FALSE(date.empty());
  const long long have = 300001;
  const struct {
    const char *name;
    std::string validator;
    const char *status;  // in nginx's log
  } cases[] = {
      {"its strong ETag", etag, " 206 "},
      {"its Last-Modified", date, " 206 "},
      {"another version's ETag", "\"5f3a0000-100007\"", " 200 "},
      {"another date", "Thu, 01 Jan 2015 00:00:00 GMT", " 200 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(destination, body.substr(0, have));
    const size_t log_before = nginx_.ranges_log().size();

    const resumed_download r = resume_download(
        nginx_.port(), destination, have, static_cast<long long>(body.size()), c.validator.c_str());

    EXPECT_EQ(1, r.result);
    EXPECT_TRUE(read_file(destination) == body);
    EXPECT_TRUE(testing_support::eventually(5, [&] {
      const std::string log = nginx_.ranges_log().substr(log_before);
      return log.find(std::string("GET /file HTTP/1.1") + c.status + "bytes=300001-") !=
             std::string::npos;
    })) << nginx_.ranges_log();
  }
}

// A 206 of another version, from a server that ignores If-Range, is never
// appended; nor is a validator that cannot stand in a header line sent.
TEST_F(CraftedServerTest, ARangeOfAnotherVersionIsNeverAppended) {
  const std::string body = random_bytes(300000, 45);
  const long long have = 123457;
  const std::string rest =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 123457-299999/"
      "300000\r\nContent-Length: 176543\r\n";
  const struct {
    const char *name;
    std::string answer;
    const char *if_range;
    int result;
    const char *asked;  // in the server's log
  } cases[] = {
      {"another ETag", rest + "ETag: \"new\"\r\n\r\n" + body.substr(have), "\"old\"", 0,
       "range bytes=123457-"},
      {"no validator", rest + "\r\n" + body.substr(have), "\"old\"", 0, "range bytes=123457-"},
      {"the same ETag", rest + "ETag: \"old\"\r\n\r\n" + body.substr(have), "\"old\"", 1,
       "range bytes=123457-"},
      {"a validator with a line break: no range asked",
       "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body, "\"a\"\r\nX: y", 1,
       "request GET"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    crafted_server server;
    std::string why;
    if (!server.start({"--mode", "raw", "--raw", server.file("answer.txt", c.answer)}, &why))
      VIRELAN_MISSING_PEER(why);
    temp_dir dir;
    const std::string destination = dir / "download.tmp";
    write_file(destination, body.substr(0, have));

    const resumed_download r = resume_download(server.port(), destination, have,
                                               static_cast<long long>(body.size()), c.if_range);

    EXPECT_EQ(c.result, r.result);
    EXPECT_EQ(c.result ? vorn_http_downloader::failed_nothing : vorn_http_downloader::failed_range,
              r.failure);
    EXPECT_TRUE(read_file(destination) == (c.result ? body : body.substr(0, have)));
    EXPECT_NE(std::string::npos, server.log().find(c.asked)) << server.log();
    if (std::string(c.if_range).find('\r') != std::string::npos) {
      EXPECT_EQ(std::string::npos, server.log().find("range ")) << server.log();
    }
  }
}

// Whatever someone put under the destination's name (a link to another file,
// a second name of another file, a FIFO), the download neither writes through
// it nor waits on it.
TEST_F(CraftedServerTest, APlantedLinkFifoOrSecondNameIsNeverWritten) {
  if (!start({"--mode", "ok"})) VIRELAN_MISSING_PEER(skip_reason_);
  const std::string victim = dir_ / "victim.txt";
  const std::string destination = dir_ / "download.tmp";
  const struct {
    const char *name;
    int (*plant)(const char *victim, const char *destination);
  } cases[] = {
      {"a symbolic link", [](const char *v, const char *d) { return symlink(v, d); }},
      {"a hard link", [](const char *v, const char *d) { return link(v, d); }},
      {"a FIFO", [](const char *, const char *d) { return mkfifo(d, 0600); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "the player's own file\n");
    unlink(destination.c_str());
    ASSERT_EQ(0, c.plant(victim.c_str(), destination.c_str()));
    log_capture log;

    EXPECT_EQ(0, download_file(server_.port(), "/", destination));

    EXPECT_EQ("the player's own file\n", read_file(victim));
    EXPECT_NE(std::string::npos,
              log.text().find("unable to open output file '" + destination + "'"))
        << log.text();
  }
}

TEST_F(CraftedServerTest, FileModeAfterSettingADataCallbackIsRefusedWithoutConnecting) {
  if (!start({"--mode", "ok"})) VIRELAN_MISSING_PEER(skip_reason_);
  log_capture log;
  const std::string destination = dir_ / "out.bin";
  recorder r;
  vorn_http_downloader d;
  d.data_callback = recorder::on_data;
  d.callback_user = &r;
  ASSERT_EQ(1, d.set_connection("127.0.0.1", server_.port(), 0));

  EXPECT_EQ(0, d.download("127.0.0.1", "/", destination.c_str()));

  EXPECT_NE(std::string::npos,
            log.text().find("Error in vorn_http_downloader::download(), attempt to do file based "
                            "download after setting data callback."))
      << log.text();
  EXPECT_FALSE(path_exists(destination));
  // The server logs a connection as soon as it accepts one; give a stray one
  // the time to show.
  usleep(200 * 1000);
  EXPECT_EQ(0, server_.connections());
}

TEST_F(CraftedServerTest, UnresolvableHostFailsWithoutConnecting) {
  // A connection to the unresolved, all-zero address would reach this
  // machine, and so this server.
  if (!start({"--mode", "ok"})) VIRELAN_MISSING_PEER(skip_reason_);
  const std::string destination = dir_ / "out.bin";
  vorn_http_downloader d;

  EXPECT_EQ(0, d.set_connection("nonexistent.invalid", server_.port(), 0));
  EXPECT_EQ(0, d.download("nonexistent.invalid", "/", destination.c_str()));

  EXPECT_FALSE(path_exists(destination));
  usleep(200 * 1000);
  EXPECT_EQ(0, server_.connections());
}

TEST(DownloaderRefusalTest, RefusedConnectionIsAConnectFailure) {
  // A bound socket that does not listen: the port stays ours and every
  // connection to it is refused.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a = loopback_peers::loopback_address(0);
  socklen_t length = sizeof a;
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr *>(&a), &length));
  temp_dir dir;
  const std::string destination = dir / "out.bin";
  log_capture log;

  EXPECT_EQ(0, download_file(ntohs(a.sin_port), "/", destination));

  EXPECT_NE(std::string::npos,
            log.text().find("Error in vorn_http_downloader::download(), connect failed."))
      << log.text();
  EXPECT_EQ(std::string::npos, log.text().find("blocking write failed")) << log.text();
  EXPECT_FALSE(path_exists(destination));
  close(holder);
}

// ---------------------------------------------------------------------------
// TLS.

class TlsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    test_certificates::authority *authority = test_certificates::trusted_authority(&why);
    if (authority == nullptr) VIRELAN_MISSING_PEER(why);
    test_certificates::key_pair server;
    if (!authority->issue("server", "DNS:localhost,IP:127.0.0.1", "", "", &server, &why) ||
        !tls_.start(server.certificate, server.key, &why))
      VIRELAN_MISSING_PEER(why);
  }

  tls_file_server tls_;
  temp_dir dir_;
};

TEST_F(TlsDownloadTest, TlsDownloadWritesTheExactBytes) {
  const std::string content = random_bytes(200 * 1024 + 1, 17);
  tls_.publish("file.bin", content);
  const std::string destination = dir_ / "out.bin";
  recorder r;

  EXPECT_EQ(1, download_file(tls_.port(), "/file.bin", destination, &r, 1));

  EXPECT_TRUE(read_file(destination) == content) << "the file differs from the served one";
  // s_server answers HTTP/1.0 without a length.
  expect_complete_progress(r, static_cast<int>(content.size()), -1);
}

TEST_F(TlsDownloadTest, PlainDownloadFromTheTlsPortFailsCleanly) {
  tls_.publish("file.bin", "content");
  const std::string destination = dir_ / "out.bin";

  EXPECT_EQ(0, download_file(tls_.port(), "/file.bin", destination, nullptr, 0));

  EXPECT_FALSE(path_exists(destination));
}

TEST(TlsAgainstPlainServerTest, TlsDownloadFromAPlainServerFailsCleanly) {
  // nginx reads the TLS greeting as a malformed request, answers 400 in plain
  // text and closes: the handshake fails at once.
  nginx_server nginx;
  std::string why;
  if (!nginx.start(&why)) VIRELAN_MISSING_PEER(why);
  nginx.publish("file.bin", "content");
  temp_dir dir;
  const std::string destination = dir / "out.bin";
  log_capture log;

  EXPECT_EQ(0, download_file(nginx.port(), "/file.bin", destination, nullptr, 1));

  EXPECT_NE(std::string::npos,
            log.text().find("Error in vorn_http_downloader::download(), connect failed."))
      << log.text();
  EXPECT_FALSE(path_exists(destination));
}

}  // namespace
