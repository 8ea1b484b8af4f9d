// URLs and redirect Locations, on arbitrary bytes: the input as an absolute
// URL and as a Location resolved against a fixed HTTPS URL. Checks what the
// downloader relies on: a URL read has a host, a port in 1..65535 and a
// request target that starts with "/", holds only printable ASCII without
// blanks or a fragment and stays within its limit; its text reads back as
// the same URL; a refusal says why and leaves the output as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_url.h"

namespace {

void check(const http_url &url) {
  if (url.host.empty() || url.host.size() > http_url_limits::maximum_host) std::abort();
  if (url.port < 1 || url.port > 65535) std::abort();
  if (url.target.empty() || url.target[0] != '/' ||
      url.target.size() > http_url_limits::maximum_target)
    std::abort();
  for (char c : url.target) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#') std::abort();
  }
  http_url again;
  std::string why;
  if (!parse_http_url(url.text(), &again, &why) || again.text() != url.text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  http_url url;
  url.host = "untouched";
  std::string why;
  if (parse_http_url(text, &url, &why)) {
    check(url);
  } else if (why.empty() || url.host != "untouched") {
    std::abort();
  }
  http_url base;
  if (!parse_http_url("https://origin.example:8443/game/builds/client?v=1", &base, &why))
    std::abort();
  http_url next;
  next.host = "untouched";
  if (resolve_location(base, text, &next, &why)) {
    check(next);
  } else if (why.empty() || next.host != "untouched") {
    std::abort();
  }
  return 0;
}
