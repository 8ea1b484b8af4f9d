// The proxy decision as a table: the http_proxy and no_proxy texts, the
// request's host and port, and the proxy chosen (or none, or a refusal).
#include "http/http_proxy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

struct proxy_case {
  const char *name;
  const char *http_proxy;
  const char *no_proxy;
  const char *host;
  int port;
  // "direct", "refused", or "host:port" of the proxy.
  const char *chosen;
  // The authorization line expected with a proxy ("" for none).
  const char *authorization;
};

const proxy_case cases[] = {
    {"no setting", nullptr, nullptr, "updates.example", 80, "direct", ""},
    {"an empty setting", "", nullptr, "updates.example", 80, "direct", ""},
    {"a full URL", "http://proxy.lan:3128/", nullptr, "updates.example", 80, "proxy.lan:3128", ""},
    {"no scheme", "proxy.lan:3128", nullptr, "updates.example", 80, "proxy.lan:3128", ""},
    {"the scheme in capitals", "HTTP://proxy.lan:8080", nullptr, "u.example", 80, "proxy.lan:8080",
     ""},
    {"no port is curl's 1080", "http://proxy.lan", nullptr, "u.example", 80, "proxy.lan:1080", ""},
    {"an IPv4 proxy", "http://10.0.0.1:3128", nullptr, "u.example", 80, "10.0.0.1:3128", ""},
    {"a path after the authority", "http://proxy.lan:3128/some/path", nullptr, "u.example", 80,
     "proxy.lan:3128", ""},
    {"user and password", "http://alice:s3cret@proxy.lan:3128", nullptr, "u.example", 80,
     "proxy.lan:3128", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
    {"percent-encoded password", "http://alice:p%40ss@proxy.lan:3128", nullptr, "u.example", 80,
     "proxy.lan:3128", "Proxy-Authorization: Basic YWxpY2U6cEBzcw==\r\n"},
    {"a user without password", "http://bob@proxy.lan", nullptr, "u.example", 80, "proxy.lan:1080",
     "Proxy-Authorization: Basic Ym9iOg==\r\n"},
    // Refusals: the fetch must fail rather than go out some other way.
    {"an https proxy", "https://proxy.lan:3128", nullptr, "u.example", 80, "refused", ""},
    {"a socks proxy", "socks5://proxy.lan:1080", nullptr, "u.example", 80, "refused", ""},
    {"port 0", "http://proxy.lan:0", nullptr, "u.example", 80, "refused", ""},
    {"a port past 65535", "http://proxy.lan:65536", nullptr, "u.example", 80, "refused", ""},
    {"a port that is no number", "http://proxy.lan:31x8", nullptr, "u.example", 80, "refused", ""},
    {"no host", "http://:3128", nullptr, "u.example", 80, "refused", ""},
    {"an IPv6 proxy", "http://[::1]:3128", nullptr, "u.example", 80, "refused", ""},
    // no_proxy, as curl reads it.
    {"* alone", "http://p:1", "*", "u.example", 80, "direct", ""},
    {"* within a list is no wildcard", "http://p:1", "a.example,*", "u.example", 80, "p:1", ""},
    {"the host itself", "http://p:1", "u.example", "u.example", 80, "direct", ""},
    {"a host below the name", "http://p:1", "example", "www.u.example", 80, "direct", ""},
    {"a leading dot", "http://p:1", ".u.example", "u.example", 80, "direct", ""},
    {"a leading dot, a host below", "http://p:1", ".u.example", "cdn.u.example", 80, "direct", ""},
    {"a name that only ends alike", "http://p:1", "example", "notexample", 80, "p:1", ""},
    {"case does not matter", "http://p:1", "U.EXAMPLE", "u.example", 80, "direct", ""},
    {"a trailing dot on the host", "http://p:1", "u.example", "u.example.", 80, "direct", ""},
    {"blanks and empty items", "http://p:1", " , a.example ,, u.example ", "u.example", 80,
     "direct", ""},
    {"a list that misses", "http://p:1", "a.example,b.example", "u.example", 80, "p:1", ""},
    {"the same port", "http://p:1", "u.example:8080", "u.example", 8080, "direct", ""},
    {"another port", "http://p:1", "u.example:8080", "u.example", 80, "p:1", ""},
    {"an IPv4 address", "http://p:1", "127.0.0.1", "127.0.0.1", 80, "direct", ""},
    {"another IPv4 address", "http://p:1", "127.0.0.1", "127.0.0.2", 80, "p:1", ""},
    {"an address is no suffix", "http://p:1", "0.0.1", "127.0.0.1", 80, "p:1", ""},
    {"a network", "http://p:1", "10.0.0.0/8", "10.20.30.40", 80, "direct", ""},
    {"outside the network", "http://p:1", "10.0.0.0/8", "11.0.0.1", 80, "p:1", ""},
    {"a network and a port", "http://p:1", "127.0.0.0/8:18580", "127.0.0.1", 18580, "direct", ""},
    // A refused proxy setting does not matter for a host that goes direct.
    {"an excluded host with a bad proxy", "socks5://p:1", "u.example", "u.example", 80, "direct",
     ""},
};

class ProxyChoiceTest : public ::testing::TestWithParam<proxy_case> {};

TEST_P(ProxyChoiceTest, ChoosesAsCurlDoes) {
  const proxy_case &c = GetParam();
  const vorn_proxy_choice choice = vorn_choose_proxy(c.http_proxy, c.no_proxy, c.host, c.port);
  std::string chosen;
  if (choice.refused) {
    chosen = "refused";
    EXPECT_NE(choice.reason[0], '\0');
    EXPECT_EQ(choice.use, 0);
  } else if (!choice.use) {
    chosen = "direct";
  } else {
    char name[300];
    chosen = choice.name(name, sizeof name);
  }
  EXPECT_EQ(c.chosen, chosen);
  EXPECT_EQ(std::string(c.authorization), choice.authorization_line);
}

INSTANTIATE_TEST_SUITE_P(Settings, ProxyChoiceTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<proxy_case> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The log line names the proxy by host and port only: a password must never
// reach the log.
TEST(ProxyChoiceNameTest, TheNameNeverHoldsThePassword) {
  const vorn_proxy_choice choice =
      vorn_choose_proxy("http://alice:s3cret@proxy.lan:3128", nullptr, "u.example", 80);
  char name[300];
  EXPECT_EQ(std::string("proxy.lan:3128"), choice.name(name, sizeof name));
}

}  // namespace
