#include "updater/update_source.h"

#include <cstring>

namespace {

bool starts_with_scheme(const std::string &text, const char *scheme, std::size_t *after) {
  const std::size_t length = std::strlen(scheme);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  *after = length;
  return true;
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ipv6_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// A path of the folder: printable ASCII without escapes, queries, fragments
// or spaces; "." and ".." segments are refused, since a server would fold
// them and a proxy might not.
bool folder_acceptable(const std::string &path) {
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%' || c == '?' || c == '#' || c == '\\') return false;
  }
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

// Reads the host (and its brackets) at `text[at]`; `at` moves past it.
bool read_host(const std::string &text, std::size_t *at, std::string *host, std::string *why) {
  std::size_t i = *at;
  if (i < text.size() && text[i] == '[') {
    const std::size_t close = text.find(']', i);
    if (close == std::string::npos) {
      *why = "an IPv6 address without its closing bracket";
      return false;
    }
    *host = text.substr(i + 1, close - i - 1);
    bool colon = false;
    for (char c : *host) {
      if (!is_ipv6_character(c)) {
        *why = "a malformed IPv6 address";
        return false;
      }
      colon = colon || c == ':';
    }
    if (!colon) {
      *why = "a malformed IPv6 address";
      return false;
    }
    *at = close + 1;
    return true;
  }
  while (i < text.size() && text[i] != ':' && text[i] != '/') {
    if (text[i] == '@') {
      *why = "a user name, which would be sent in the clear";
      return false;
    }
    if (!is_name_character(text[i])) {
      *why = "a character that no host name holds";
      return false;
    }
    ++i;
  }
  *host = text.substr(*at, i - *at);
  *at = i;
  return true;
}

bool read_port(const std::string &text, std::size_t *at, int *port, std::string *why) {
  std::size_t i = *at + 1;  // past the ':'
  long value = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) break;
    ++i;
    ++digits;
  }
  if (digits == 0 || value < 1 || value > 65535 || (i < text.size() && text[i] != '/')) {
    *why = "a port that is not a number from 1 to 65535";
    return false;
  }
  *port = static_cast<int>(value);
  *at = i;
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
  return folder + (name[0] == '/' ? name + 1 : name);
}

bool parse_update_source(const std::string &text, update_source *out, std::string *why) {
  update_source source;
  std::size_t at = 0;
  if (starts_with_scheme(text, "https://", &at)) {
    source.tls = true;
    source.port = 443;
  } else if (!starts_with_scheme(text, "http://", &at)) {
    *why = "it does not start with http:// or https://";
    return false;
  }
  if (!read_host(text, &at, &source.host, why)) return false;
  if (source.host.empty() || source.host.size() > update_source_limits::maximum_host) {
    *why = source.host.empty() ? "it names no host" : "its host name is too long";
    return false;
  }
  if (at < text.size() && text[at] == ':' && !read_port(text, &at, &source.port, why))
    return false;
  if (at < text.size() && text[at] != '/') {
    *why = "a character that no host name holds";
    return false;
  }
  source.folder = at < text.size() ? text.substr(at) : "/";
  if (source.folder.back() != '/') source.folder += '/';
  if (source.folder.size() > update_source_limits::maximum_folder) {
    *why = "its path is too long";
    return false;
  }
  if (!folder_acceptable(source.folder)) {
    *why = "its path holds a character or segment that is not sent as it is";
    return false;
  }
  *out = source;
  return true;
}

bool parse_update_sources(const char *text, std::vector<update_source> *out, std::string *why) {
  std::vector<update_source> sources;
  const std::string all = text != nullptr ? text : "";
  std::size_t start = 0;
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
  if (source.folder[0] != '/') source.folder = "/" + source.folder;
  return source;
}

bool update_sources::ask(const request_function &request) {
  const std::size_t count = list.size();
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
