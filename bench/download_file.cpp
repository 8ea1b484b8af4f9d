// One download with vorn_http_downloader, the way the updater runs it: file
// mode, plain HTTP (or TLS), a progress callback. scripts/bench times it against
// `curl -o` fetching the same file from the same server.
//
// Usage: virelan_bench_download HOST PORT PATH DESTINATION [EXPECTED_SIZE [resume]]
// Exit status 0 when the download succeeded. With EXPECTED_SIZE the body may
// not differ from it, as in the update pass (bench/hostile_bench.py); with
// "resume" the bytes already in DESTINATION are kept and only the rest is
// asked for, as the update pass does after a cut. VIRELAN_BENCH_TLS=1 asks
// over TLS, verified against the trust store (SSL_CERT_FILE may name a test
// authority).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_downloader.h"
#include "support/debug_log.h"

namespace {
void progress(void *, long long, long long) {}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || argc > 7 || (argc == 7 && std::strcmp(argv[6], "resume") != 0)) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH DESTINATION [EXPECTED_SIZE [resume]]\n",
                 argv[0]);
    return 2;
  }
  // The downloader's messages only when asked for (VIRELAN_BENCH_LOG=1).
  if (std::getenv("VIRELAN_BENCH_LOG") == nullptr) debug_messages_disable();
  vorn_http_downloader downloader;
  downloader.progress_callback = progress;
  if (argc >= 6) downloader.expected_size = std::atoll(argv[5]);
  struct stat info;
  if (argc == 7 && stat(argv[4], &info) == 0) downloader.resume_from = info.st_size;
  const char *tls = std::getenv("VIRELAN_BENCH_TLS");
  const int use_tls = tls != nullptr && std::strcmp(tls, "1") == 0;
  if (!downloader.set_connection(argv[1], std::atoi(argv[2]), use_tls)) {
    std::fprintf(stderr, "cannot resolve %s\n", argv[1]);
    return 1;
  }
  return downloader.download(argv[1], argv[3], argv[4]) ? 0 : 1;
}
