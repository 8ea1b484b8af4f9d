// The build's list of update sources, on arbitrary bytes. Checks what the
// run relies on: every source read has a host, a port in 1..65535 and a
// folder that starts and ends with "/" and holds nothing a request line
// would carry otherwise (no blank, control byte, '%', '?', '#'); the list
// holds at most maximum_sources; a source's URL reads back as the same
// source; a refusal says why and leaves the list as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/update_source.h"

namespace {

bool folder_clean(const std::string &folder) {
  if (folder.empty() || folder.front() != '/' || folder.back() != '/') return false;
  for (char c : folder) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%' || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<update_source> sources(1);
  std::string why;
  if (!parse_update_sources(text.c_str(), &sources, &why)) {
    if (why.empty() || sources.size() != 1) std::abort();
    return 0;
  }
  if (sources.empty() || sources.size() > update_source_limits::maximum_sources) std::abort();
  for (const update_source &s : sources) {
    if (s.host.empty() || s.host.size() > update_source_limits::maximum_host) std::abort();
    if (s.port < 1 || s.port > 65535 || !folder_clean(s.folder)) std::abort();
    update_source again;
    if (!parse_update_source(s.url(), &again, &why)) std::abort();
    if (again.url() != s.url() || again.folder != s.folder || again.port != s.port) std::abort();
  }
  return 0;
}
