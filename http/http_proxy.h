// The web proxy of a plain-HTTP request, chosen the way curl chooses it from
// the environment: `http_proxy` (or `HTTP_PROXY` when the lower-case name is
// unset) names the proxy; when neither does, `all_proxy` (or `ALL_PROXY` when
// the lower-case name is unset) names it; `no_proxy` (or `NO_PROXY`) lists
// the hosts reached directly, whichever variable named the proxy. An empty
// variable counts as unset, as in curl: `http_proxy=` with `all_proxy` set
// goes through the all_proxy proxy. A variable that names a proxy ends the
// search even when its value is unusable: the choice is then refused, never
// passed on to the next variable.
//
// vorn_choose_proxy() is the decision alone, a pure function of its texts, so
// that a table test can hold every rule; vorn_proxy_from_environment() feeds
// it the process environment. The downloader connects to the chosen proxy and
// sends its request line in absolute form ("GET http://host:port/path").
//
// Proxy URLs, whichever variable holds them:
// "[http://][user[:password]@]host[:port][/]"; the port is 1080 when none is
// given (curl's default for every proxy). User and password may be
// percent-encoded and are sent as "Proxy-Authorization: Basic". Any other
// scheme (https://, socks5://), a bracketed IPv6 host or a port outside
// 1..65535 makes the choice refused: the fetch then fails with the reason,
// rather than going out directly behind the player's back.
//
// no_proxy: entries separated by commas or blanks. "*" as the whole setting
// means every host. A name matches the host itself and any host below it
// ("example.com" and ".example.com" both match "example.com" and
// "www.example.com"); an IPv4 literal matches that address, "a.b.c.d/n" a
// whole network; "entry:port" matches only requests to that port. Names
// compare without regard to case.
//
// Value type; no threads of its own.
#ifndef VIRELAN_HTTP_HTTP_PROXY_H
#define VIRELAN_HTTP_HTTP_PROXY_H

struct vorn_proxy_choice {
  // curl's port for a proxy URL that names none.
  static constexpr int default_port = 1080;

  // 1: the request goes through host:port.
  int use = 0;
  // 1: the proxy setting is unusable (`reason` says why); nothing is fetched.
  int refused = 0;
  char host[256] = {};
  int port = default_port;
  // "Proxy-Authorization: Basic ...\r\n" when the URL holds a user, else empty.
  char authorization_line[400] = {};
  char reason[160] = {};
  // The variable that named the proxy, used or refused ("http_proxy",
  // "ALL_PROXY", ...), for log lines; "" when the request goes direct.
  const char *variable = "";

  // "host:port" of the proxy for log lines (never the password).
  const char *name(char *buffer, int size) const;
};

// The proxy variables of one environment, each null when unset; the
// `_upper` members hold the upper-case names (HTTP_PROXY, ...).
struct vorn_proxy_variables {
  const char *http_proxy = nullptr;
  const char *http_proxy_upper = nullptr;
  const char *all_proxy = nullptr;
  const char *all_proxy_upper = nullptr;
  const char *no_proxy = nullptr;
  const char *no_proxy_upper = nullptr;
};

// Chooses for a request to `host`:`port`.
vorn_proxy_choice vorn_choose_proxy(const vorn_proxy_variables &variables, const char *host,
                                    int port);
// The same, from the environment as curl reads it.
vorn_proxy_choice vorn_proxy_from_environment(const char *host, int port);

#endif  // VIRELAN_HTTP_HTTP_PROXY_H
