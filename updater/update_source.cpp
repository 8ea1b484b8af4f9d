/*
 * Turns the build's text of base URLs into update_source values, and those back into log URLs and
 * request paths. parse_update_sources splits the text at ';', trims each item and hands it to
 * parse_update_source. parse_update_source relies on parse_http_url, then refuses paths that a
 * server and a proxy could read differently. update_sources::ask walks the list on failure and
 * moves `current` to the source that served, so the next request starts there.
 */
#include "updater/update_source.h"

#include <cstring>

#include "http/http_url.h"

namespace {

// A path of the folder: no escapes, queries or fragments (a mirror's folder
// is joined with file names, which would land after them), and no "." or
// ".." segments, since a server would fold them and a proxy might not.
bool folder_acceptable(const std::string &path) {
  if (path.find_first_of("%?#") != std::string::npos) return false;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string trimmed(const std::string &text) {
  const char *blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string update_source::url() const {
  std::string out = tls ? "https://" : "http://";
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out + folder;
}

std::string update_source::path_of(const char *name) const {
  // The folder ends with '/', so a leading '/' of the name is dropped: folder /mirror/ and name
  // /list.gz give /mirror/list.gz.
  return folder + (name[0] == '/' ? name + 1 : name);
}

bool parse_update_source(const std::string &text, update_source *out, std::string *why) {
  http_url url;
  if (!parse_http_url(text, &url, why)) {
    if (*why == "no host") *why = "it names no host";
    return false;
  }
  if (text.find_first_of("?#") != std::string::npos || !folder_acceptable(url.target)) {
    *why = "its path holds a character or segment that is not sent as it is";
    return false;
  }
  update_source source;
  source.tls = url.tls;
  source.host = url.host;
  source.port = url.port;
  source.folder = url.target;
  if (source.folder.back() != '/') source.folder += '/';
  if (source.folder.size() > update_source_limits::maximum_folder) {
    *why = "its path is too long";
    return false;
  }
  *out = source;
  return true;
}

bool parse_update_sources(const char *text, std::vector<update_source> *out, std::string *why) {
  std::vector<update_source> sources;
  const std::string all = text != nullptr ? text : "";
  std::size_t start = 0;
  // The '<=' lets the item after the last ';' be read too: "a;b" yields "a", then "b", and start 4
  // ends the loop. Empty text yields one empty item and so "no source".
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string item = trimmed(all.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    if (sources.size() == update_source_limits::maximum_sources) {
      *why = "more than " + std::to_string(update_source_limits::maximum_sources) + " sources";
      return false;
    }
    update_source source;
    std::string reason;
    if (!parse_update_source(item, &source, &reason)) {
      *why = "'" + item + "': " + reason;
      return false;
    }
    sources.push_back(source);
  }
  if (sources.empty()) {
    *why = "no source";
    return false;
  }
  *out = sources;
  return true;
}

update_source default_update_source(const char *host, int port, const char *root) {
  update_source source;
  source.host = host != nullptr ? host : "";
  source.port = port;
  // The request paths a launcher before sources built: root + "/" + name.
  source.folder = std::string(root != nullptr ? root : "") + "/";
  // e.g. root "downloads" becomes "/downloads/" and a null root becomes "/"; tls stays false and
  // the port is kept as given.
  if (source.folder[0] != '/') source.folder = "/" + source.folder;
  return source;
}

bool update_sources::ask(const request_function &request) {
  const std::size_t count = list.size();
  // Starts at current and wraps: with three sources and current 2 the order is 2, 0, 1, and
  // other_left is false only on the third try. An empty list asks nothing and returns false;
  // try_next leaves current where it was.
  for (std::size_t tried = 0; tried < count; ++tried) {
    const std::size_t index = (current + tried) % count;
    const outcome result = request(list[index], tried + 1 < count);
    if (result == outcome::served) {
      current = index;
      return true;
    }
    if (result == outcome::stop) return false;
  }
  return false;
}
