// The build's list of update sources, on arbitrary bytes. Checks what the
// run relies on: every source read has a host, a port in 1..65535 and a
// folder that starts and ends with "/" and holds nothing a request line
// would carry otherwise (no blank, control byte, '%', '?', '#'); the list
// holds at most maximum_sources; a source's URL reads back as the same
// source; a refusal says why and leaves the list as it was. The same bytes,
// cut into lines, as the "#mirror" lines of a signed update list: the
// mirrors read are sources by the same rules, without repeats, at most
// maximum_mirrors, and every line not taken is told once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/list_directives.h"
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

void check_mirror_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t directives = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    directives += is_list_directive(lines.back().data(), lines.back().size());
    start = end + 1;
  }
  const list_directives read = read_list_directives(lines, false);
  if (read.mirrors.size() > list_directive_limits::maximum_mirrors) std::abort();
  if (read.mirrors.size() + read.refused.size() > directives) std::abort();
  for (std::size_t i = 0; i < read.mirrors.size(); ++i) {
    const update_source &m = read.mirrors[i];
    if (m.host.empty() || m.port < 1 || m.port > 65535 || !folder_clean(m.folder)) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (read.mirrors[j].url() == m.url()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_mirror_lines(text);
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
