/*
 * Reads absolute http and https URLs into an http_url and resolves redirect Location values
 * against the URL that was asked. parse_http_url matches the scheme ignoring case, then
 * read_authority takes the host and port up to the first '/', '?' or '#', then read_target keeps
 * the path and query without the fragment. resolve_location reuses parse_http_url for absolute and
 * "//host" forms and builds the other forms from the base target. Every result has its dot
 * segments removed before its length is checked. Each failure stores a short reason in `why` and
 * leaves the output alone, because the result is only copied out at the end.
 */
#include "http/http_url.h"

#include <cstring>
#include <vector>

namespace {

// The scheme and its "://", in either case: the length read, or 0.
std::size_t scheme_length(const std::string &text, const char *scheme) {
  const std::size_t length = std::strlen(scheme);
  if (text.size() < length) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return 0;
  }
  return length;
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ipv6_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Bytes a request line carries as they are: printable ASCII but the blank.
bool target_characters_acceptable(const std::string &target) {
  for (char c : target) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return false;
  }
  return true;
}

bool refuse(std::string *why, const char *reason) {
  *why = reason;
  return false;
}

// The authority at `text[*at]` up to the path: host and port.
bool read_authority(const std::string &text, std::size_t *at, http_url *url, std::string *why) {
  std::size_t end = text.find_first_of("/?#", *at);
  if (end == std::string::npos) end = text.size();
  const std::string authority = text.substr(*at, end - *at);
  if (authority.find('@') != std::string::npos)
    return refuse(why, "a user name, which would be sent in the clear");
  std::size_t port_at = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return refuse(why, "an IPv6 address without its bracket");
    // The brackets are dropped here; text() puts them back for any host that holds a colon.
    url->host = authority.substr(1, close - 1);
    bool colon = false;
    for (char c : url->host) {
      if (!is_ipv6_character(c)) return refuse(why, "a malformed IPv6 address");
      colon = colon || c == ':';
    }
    if (!colon) return refuse(why, "a malformed IPv6 address");
    // After ']' only a ':' and a port may follow, so "[::1]x" is refused.
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return refuse(why, "a character that no host name holds");
      port_at = close + 1;
    }
  } else {
    // Without brackets the first colon starts the port, so "a:1:2" yields the digits "1:2", which
    // the loop below refuses.
    port_at = authority.find(':');
    url->host = authority.substr(0, port_at);
    for (char c : url->host)
      if (!is_name_character(c)) return refuse(why, "a character that no host name holds");
  }
  if (url->host.empty()) return refuse(why, "no host");
  if (url->host.size() > http_url_limits::maximum_host) return refuse(why, "a host name too long");
  if (port_at != std::string::npos) {
    const std::string digits = authority.substr(port_at + 1);
    long value = 0;
    for (char c : digits) {
      // Stopping once the value passes 65535 keeps a long run of digits from overflowing. The 0
      // then fails the range check, as "0" and an empty port such as "h:" do.
      if (c < '0' || c > '9' || value > 65535) {
        value = 0;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (digits.empty() || value < 1 || value > 65535)
      return refuse(why, "a port that is not a number from 1 to 65535");
    url->port = static_cast<int>(value);
  }
  *at = end;
  return true;
}

// The path and query from `text[at]`, without the fragment ("/" when empty).
bool read_target(const std::string &text, std::size_t at, std::string *target, std::string *why) {
  std::string rest = text.substr(at);
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string::npos) rest.erase(fragment);
  if (rest.empty() || rest[0] == '?') rest.insert(0, "/");
  if (!target_characters_acceptable(rest))
    return refuse(why, "a blank, control or non-ASCII byte in its path");
  if (rest.size() > http_url_limits::maximum_target) return refuse(why, "a path too long");
  *target = rest;
  return true;
}

// RFC 3986 section 5.2.4, on a path without its query.
std::string without_dot_segments(const std::string &path) {
  std::vector<std::string> kept;
  std::size_t start = 1;  // past the leading "/"
  bool directory = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    directory = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string &segment : kept) out += "/" + segment;
  if (directory || out.empty()) out += "/";
  return out;
}

// Splits a target into its path and its query (with its "?").
void split_target(const std::string &target, std::string *path, std::string *query) {
  const std::size_t mark = target.find('?');
  *path = target.substr(0, mark);
  *query = mark == std::string::npos ? std::string() : target.substr(mark);
}

std::string normalized(const std::string &target) {
  std::string path, query;
  split_target(target, &path, &query);
  return without_dot_segments(path) + query;
}

}  // namespace

std::string http_url::text() const {
  std::string out = tls ? "https://" : "http://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out + target;
}

bool parse_http_url(const std::string &text, http_url *out, std::string *why) {
  http_url url;
  std::size_t at = scheme_length(text, "https://");
  if (at != 0) {
    url.tls = true;
    url.port = 443;
  } else if ((at = scheme_length(text, "http://")) == 0) {
    return refuse(why, "it does not start with http:// or https://");
  }
  if (!read_authority(text, &at, &url, why) || !read_target(text, at, &url.target, why))
    return false;
  *out = url;
  return true;
}

bool resolve_location(const http_url &base, const std::string &location, http_url *out,
                      std::string *why) {
  if (location.empty()) return refuse(why, "an empty Location");
  http_url url = base;
  if (scheme_length(location, "https://") != 0 || scheme_length(location, "http://") != 0) {
    if (!parse_http_url(location, &url, why)) return false;
  } else if (location.size() >= 2 && location[0] == '/' && location[1] == '/') {
    // "//host/path": the scheme of the URL asked.
    const std::string scheme = base.tls ? "https:" : "http:";
    if (!parse_http_url(scheme + location, &url, why)) return false;
  } else if (location.find(':') != std::string::npos &&
             location.find(':') < location.find_first_of("/?#")) {
    return refuse(why, "a scheme other than http or https");
  } else {
    const std::string reference = location.substr(0, location.find('#'));
    if (!target_characters_acceptable(reference))
      return refuse(why, "a blank, control or non-ASCII byte in its path");
    std::string path, query;
    split_target(base.target, &path, &query);
    if (reference.empty()) {
      url.target = base.target;
    } else if (reference[0] == '/') {
      url.target = reference;
    } else if (reference[0] == '?') {
      url.target = path + reference;
    } else {
      // Relative to the directory of the path asked.
      url.target = path.substr(0, path.rfind('/') + 1) + reference;
    }
  }
  // Dot segments are removed for every form, absolute ones included, and the query is kept
  // unchanged.
  url.target = normalized(url.target);
  if (url.target.size() > http_url_limits::maximum_target) return refuse(why, "a path too long");
  *out = url;
  return true;
}
