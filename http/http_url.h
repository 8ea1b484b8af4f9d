// http_url: an absolute "http://" or "https://" URL as the downloader asks it
// (the scheme, the host, the port and the request target), read strictly, and
// the target of a redirect's Location resolved against the URL that was
// asked (RFC 3986 section 5: an absolute URL, "//host/path", "/path" or a
// path relative to the asked one).
//
// What is refused, always with a short reason: another scheme, user names
// (they would travel in the clear and are a phishing device), an empty or
// malformed host, a port outside 1..65535, and bytes that a request line
// cannot carry as they are (blanks, control bytes, anything outside ASCII).
// A fragment is dropped: it never goes to a server.
//
// Plain data and pure functions: any thread.
#ifndef VIRELAN_HTTP_HTTP_URL_H
#define VIRELAN_HTTP_HTTP_URL_H

#include <cstddef>
#include <string>

struct http_url {
  bool tls = false;
  // A name, a dotted IPv4 address, or an IPv6 address without its brackets.
  std::string host;
  int port = 80;
  // The path and query, as sent in the request line; starts with "/".
  std::string target = "/";

  // The URL again: the port only when it is not the scheme's own, an IPv6
  // address in brackets.
  std::string text() const;
};

namespace http_url_limits {
// A DNS name is at most 253 characters (RFC 1035); an address is shorter.
constexpr std::size_t maximum_host = 253;
// A request target the server side of our own engine and common servers take
// (nginx's default large_client_header_buffers hold 8 KiB per line); signed
// CDN URLs with their query stay far below it.
constexpr std::size_t maximum_target = 4096;
}  // namespace http_url_limits

// Reads an absolute URL. True with `out` set; false with `why` set and `out`
// untouched.
bool parse_http_url(const std::string &text, http_url *out, std::string *why);

// The URL a Location value names, relative to `base` (the URL that was
// asked). True with `out` set; false with `why` set and `out` untouched.
bool resolve_location(const http_url &base, const std::string &location, http_url *out,
                      std::string *why);

#endif  // VIRELAN_HTTP_HTTP_URL_H
