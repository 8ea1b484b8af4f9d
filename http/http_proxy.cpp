/*
 * Decides whether a connection to a host goes through an HTTP proxy, and which one, from the proxy
 * environment variables read the way curl reads them. vorn_proxy_from_environment only gathers the
 * six variables and hands them to vorn_choose_proxy. vorn_choose_proxy picks the first non-empty
 * proxy variable, then checks the host against no_proxy. Only a host that is not excluded gets its
 * proxy URL parsed into a host, a port and an optional Basic Proxy-Authorization line. A URL it
 * cannot use marks the choice refused and gives the reason.
 */
#include "http/http_proxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/text_fields.h"

namespace {

using http_text::lower;

// Unequal lengths fail at once, so the loop never reads past the shorter text.
bool equal_nocase(const char *a, size_t a_length, const char *b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A decimal port of 1..65535 filling [begin, end); 0 when it is none.
int parse_port(const char *begin, const char *end) {
  // At most five digits, so `port` stays below 100000 and cannot overflow; "8080" gives 8080,
  // while "0" and "70000" give 0.
  if (begin == end || end - begin > 5) return 0;
  int port = 0;
  for (const char *p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

// A dotted IPv4 address of four decimal parts; 0 when the text is none.
int parse_ipv4(const std::string &text, unsigned *address) {
  unsigned parts[4];
  int count = 0;
  const char *p = text.c_str();
  while (count < 4) {
    if (*p < '0' || *p > '9') return 0;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (++digits > 3 || value > 255) return 0;
    }
    parts[count++] = value;
    if (count < 4 && *p++ != '.') return 0;
  }
  if (*p != '\0') return 0;
  *address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  return 1;
}

std::string percent_decoded(const std::string &text) {
  std::string out;
  // Only a "%" with two hex digits after it is decoded, so "a%40b" becomes "a@b" while a lone or
  // malformed "%" is kept as it is.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && http_text::hex_value(text[i + 1]) >= 0 &&
        http_text::hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(http_text::hex_value(text[i + 1]) * 16 +
                                      http_text::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64(const std::string &in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Whole three-byte groups first, then a tail of one or two bytes padded with "=". For example,
  // "ab" packs to 0x616200 and gives "YWI=".
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Clearing `use` matters because a refusal can follow a partly filled choice. The reason is cut to
// fit its field.
void refuse(vorn_proxy_choice *choice, const char *why) {
  choice->use = 0;
  choice->refused = 1;
  std::snprintf(choice->reason, sizeof choice->reason, "%s", why);
}

// One no_proxy entry (without blanks) against the request's host and port.
bool entry_matches(std::string entry, const std::string &host, int port) {
  // A port after the last colon limits the entry to that port, so "example.com:8080" matches only
  // port 8080. An unreadable port makes the entry match nothing.
  int entry_port = 0;
  const size_t colon = entry.rfind(':');
  if (colon != std::string::npos) {
    entry_port = parse_port(entry.c_str() + colon + 1, entry.c_str() + entry.size());
    if (entry_port == 0) return false;
    entry = entry.substr(0, colon);
    if (entry_port != port) return false;
  }
  unsigned host_address = 0;
  if (parse_ipv4(host, &host_address)) {
    const size_t slash = entry.find('/');
    int bits = 32;
    if (slash != std::string::npos) {
      const std::string length = entry.substr(slash + 1);
      if (length.empty() || length.size() > 2 ||
          length.find_first_not_of("0123456789") != std::string::npos)
        return false;
      bits = std::atoi(length.c_str());
      if (bits > 32) return false;
      entry = entry.substr(0, slash);
    }
    unsigned network = 0;
    if (!parse_ipv4(entry, &network)) return false;
    // A zero prefix is handled apart because shifting a 32-bit value by 32 is undefined; "/0"
    // matches every address.
    const unsigned mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (host_address & mask) == (network & mask);
  }
  // Leading and trailing dots are dropped, so ".example.com" and "example.com" act alike.
  if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (equal_nocase(entry.data(), entry.size(), host.data(), host.size())) return true;
  // A host below the entry's domain: the entry is its tail after a dot.
  if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.')
    return equal_nocase(entry.data(), entry.size(), host.data() + host.size() - entry.size(),
                        entry.size());
  return false;
}

// A null setting excludes nothing. Entries are split at commas, blanks and tabs, and empty ones
// are skipped.
bool host_excluded(const char *no_proxy, const char *host_text, int port) {
  if (no_proxy == nullptr) return false;
  // "*" is a wildcard only as the whole setting, as in curl.
  std::string whole = no_proxy;
  whole.erase(0, whole.find_first_not_of(" \t"));
  whole.erase(whole.find_last_not_of(" \t") + 1);
  if (whole == "*") return true;
  std::string host = host_text;
  // The host's trailing dot is dropped so that "example.com." is compared like "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  const char *p = no_proxy;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    if (p > start && entry_matches(std::string(start, p), host, port)) return true;
  }
  return false;
}

// One environment variable: its name, for log lines, and its value.
struct named_value {
  const char *name;
  const char *value;
};

// The first of `candidates` that is set and not empty; curl reads an empty
// variable as an unset one. A null value when none is.
template <size_t count>
named_value first_set(const named_value (&candidates)[count]) {
  // The order of `candidates` is the order of preference.
  for (const named_value &candidate : candidates)
    if (candidate.value != nullptr && candidate.value[0] != '\0') return candidate;
  return {"", nullptr};
}

// Reads a proxy URL into `choice`: host, port and credentials, or a refusal.
void read_proxy_url(const char *text, vorn_proxy_choice *choice) {
  // The scheme is optional, and only "http" is accepted, in any case.
  std::string url = text;
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    if (!equal_nocase(url.data(), scheme_end, "http", 4)) {
      refuse(choice, "only http:// proxies are supported");
      return;
    }
    url.erase(0, scheme_end + 3);
  }
  // Everything after the authority (a "/" and what follows) names nothing for
  // a proxy.
  const size_t path = url.find('/');
  if (path != std::string::npos) url.erase(path);
  // The last "@" ends the credentials, so an unescaped "@" in a password still works. The user and
  // password split at the first ":", and a missing ":" means an empty password.
  const size_t at = url.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = url.substr(0, at);
    url.erase(0, at + 1);
    const size_t colon = credentials.find(':');
    const std::string user = percent_decoded(credentials.substr(0, colon));
    const std::string password =
        colon == std::string::npos ? "" : percent_decoded(credentials.substr(colon + 1));
    const std::string line = "Proxy-Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    // The line must fit together with its terminating NUL, or the whole choice is refused.
    if (line.size() >= sizeof choice->authorization_line) {
      refuse(choice, "the proxy's user name and password are too long");
      return;
    }
    std::memcpy(choice->authorization_line, line.c_str(), line.size() + 1);
  }
  if (!url.empty() && url[0] == '[') {
    refuse(choice, "IPv6 proxy addresses are not supported");
    return;
  }
  // The port is whatever follows the last colon. A URL without one leaves `port` as the choice
  // already held it.
  const size_t colon = url.rfind(':');
  if (colon != std::string::npos) {
    choice->port = parse_port(url.c_str() + colon + 1, url.c_str() + url.size());
    if (choice->port == 0) {
      refuse(choice, "the proxy's port is not a number from 1 to 65535");
      return;
    }
    url.erase(colon);
  }
  // The host must fit with its NUL.
  if (url.empty() || url.size() >= sizeof choice->host) {
    refuse(choice, "the proxy's host name is empty or too long");
    return;
  }
  std::memcpy(choice->host, url.c_str(), url.size() + 1);
  choice->use = 1;
}

}  // namespace

// Writes "host:port" into the caller's buffer, cut to `size`, and returns that buffer.
const char *vorn_proxy_choice::name(char *buffer, int size) const {
  std::snprintf(buffer, static_cast<size_t>(size), "%s:%d", host, port);
  return buffer;
}

vorn_proxy_choice vorn_choose_proxy(const vorn_proxy_variables &variables, const char *host,
                                    int port) {
  vorn_proxy_choice choice;
  // all_proxy is the fallback of every scheme in curl, so it comes only after
  // both spellings of the scheme's own variable.
  const named_value proxy = first_set({{"http_proxy", variables.http_proxy},
                                       {"HTTP_PROXY", variables.http_proxy_upper},
                                       {"all_proxy", variables.all_proxy},
                                       {"ALL_PROXY", variables.all_proxy_upper}});
  // With no proxy variable or no host, the choice is returned as it was constructed, as it is for
  // an excluded host.
  if (proxy.value == nullptr || host == nullptr) return choice;
  const named_value no_proxy =
      first_set({{"no_proxy", variables.no_proxy}, {"NO_PROXY", variables.no_proxy_upper}});
  if (host_excluded(no_proxy.value, host, port)) return choice;
  // The variable's name is recorded only when a proxy URL is actually read, so log lines can name
  // its source.
  choice.variable = proxy.name;
  read_proxy_url(proxy.value, &choice);
  return choice;
}

// The environment is read again on each call, so later changes to the variables take effect.
vorn_proxy_choice vorn_proxy_from_environment(const char *host, int port) {
  vorn_proxy_variables variables;
  variables.http_proxy = std::getenv("http_proxy");
  variables.http_proxy_upper = std::getenv("HTTP_PROXY");
  variables.all_proxy = std::getenv("all_proxy");
  variables.all_proxy_upper = std::getenv("ALL_PROXY");
  variables.no_proxy = std::getenv("no_proxy");
  variables.no_proxy_upper = std::getenv("NO_PROXY");
  return vorn_choose_proxy(variables, host, port);
}
