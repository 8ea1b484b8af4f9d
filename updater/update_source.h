// update_source: one place the update run may fetch from, a base URL
// ("http://host:port/folder/" or "https://..."), and the run's ordered list of
// them. The list and every file of it are fetched relative to the source
// that serves them, so a mirror is a folder with the same files.
//
// The launcher's build gives the list as text (VIRELAN_UPDATE_URLS: base URLs
// separated by ";"); without one it is the single source of the build's host,
// port and the list's folder, over plain HTTP, which asks exactly what a
// launcher before sources asked.
//
// The run keeps to the source that served it last (update_sources::current);
// choosing the next one after a failure is the run's (executable_updater.cpp).
//
// Plain data and pure functions: any thread; a value belongs to its holder.
#ifndef VIRELAN_UPDATER_UPDATE_SOURCE_H
#define VIRELAN_UPDATER_UPDATE_SOURCE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/http_url.h"

struct update_source {
  bool tls = false;
  // A name, a dotted IPv4 address, or an IPv6 address (without its brackets).
  std::string host;
  int port = 80;
  // The list's folder on the server: starts and ends with "/".
  std::string folder = "/";

  // The source as a URL, for the log: the port only when it is not the
  // scheme's own, an IPv6 address in brackets.
  std::string url() const;
  // The request path of `name` (a list or file name) in this source's folder.
  std::string path_of(const char *name) const;
};

// The run's sources, in the build's order, and the one the run keeps to.
struct update_sources {
  // What one request made of one source.
  enum class outcome {
    served,     // this source gave it: the run keeps to it
    try_next,   // this source failed it: the next one is asked
    stop,       // no source is asked again (the run ended, a local failure)
  };
  // `other_left`: another source would be asked after this one.
  using request_function = std::function<outcome(const update_source &source, bool other_left)>;

  std::vector<update_source> list;
  std::size_t current = 0;

  // Asks the current source, then each of the others once, in order from the
  // one after it, until one serves the request, which becomes current. True
  // when one served it.
  bool ask(const request_function &request);
};

namespace update_source_limits {
// More mirrors than a game ships with; a longer list is a mistake in the
// build, and each source may cost the run a stall.
constexpr std::size_t maximum_sources = 8;
// The host's limit is the one of every URL the downloader asks.
constexpr std::size_t maximum_host = http_url_limits::maximum_host;
// The folder is joined with a file name into one request line; the request
// buffers hold 2 KiB of path.
constexpr std::size_t maximum_folder = 1024;
}  // namespace update_source_limits

// Reads one base URL: "http://" or "https://" (either case), a host (a name
// of letters, digits, '-', '.', '_', a dotted IPv4 address, or an IPv6
// address in brackets), an optional ":port" (1..65535), and an optional
// absolute path of the list's folder ("/" when none; a missing final "/" is
// added). User names, queries, fragments, escapes, spaces and control
// characters are refused. True with `out` set; false with `why` set (a short
// reason for the log) and `out` untouched.
bool parse_update_source(const std::string &text, update_source *out, std::string *why);

// Reads a ";"-separated list of base URLs (blanks around each are ignored,
// empty items skipped). True when every item is a source and there are 1 to
// maximum_sources of them; false with `why` naming the first bad item.
bool parse_update_sources(const char *text, std::vector<update_source> *out, std::string *why);

// The single source of a build without a list of URLs: plain HTTP to `host`
// and `port`, the folder `root` ("/" added around it as needed).
update_source default_update_source(const char *host, int port, const char *root);

#endif  // VIRELAN_UPDATER_UPDATE_SOURCE_H
