// The proxy decision as tables: first the URL and no_proxy rules (http_proxy
// and no_proxy texts, the request's host and port), then which of the six
// variables counts; each row gives the proxy chosen (or none, or a refusal).
#include "http/http_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

// "refused", "direct" or "host:port" of the proxy.
std::string outcome(const vorn_proxy_choice &choice) {
  if (choice.refused) return "refused";
  if (!choice.use) return "direct";
  char name[300];
  return choice.name(name, sizeof name);
}

std::string test_name(const char *text) {
  std::string name;
  for (const char *p = text; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
}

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

// ctest shows each case by its name, not as raw bytes.
void PrintTo(const proxy_case &c, std::ostream *out) { *out << c.name; }

class ProxyChoiceTest : public ::testing::TestWithParam<proxy_case> {};

TEST_P(ProxyChoiceTest, ChoosesAsCurlDoes) {
  const proxy_case &c = GetParam();
  vorn_proxy_variables variables;
  variables.http_proxy = c.http_proxy;
  variables.no_proxy = c.no_proxy;
  const vorn_proxy_choice choice = vorn_choose_proxy(variables, c.host, c.port);
  if (choice.refused) {
    EXPECT_NE(choice.reason[0], '\0');
    EXPECT_EQ(choice.use, 0);
  }
  EXPECT_EQ(c.chosen, outcome(choice));
  EXPECT_EQ(std::string(c.authorization), choice.authorization_line);
}

INSTANTIATE_TEST_SUITE_P(Settings, ProxyChoiceTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<proxy_case> &info) {
                           return test_name(info.param.name);
                         });

// Which variable names the proxy, for a request to u.example:80. null is an
// unset variable, "" an empty one.
struct variables_case {
  const char *name;
  vorn_proxy_variables variables;
  // "direct", "refused", or "host:port" of the proxy.
  const char *chosen;
  // The variable the choice reports ("" when direct).
  const char *variable;
};

vorn_proxy_variables variables_of(const char *http_proxy, const char *http_proxy_upper,
                                  const char *all_proxy, const char *all_proxy_upper,
                                  const char *no_proxy = nullptr,
                                  const char *no_proxy_upper = nullptr) {
  vorn_proxy_variables v;
  v.http_proxy = http_proxy;
  v.http_proxy_upper = http_proxy_upper;
  v.all_proxy = all_proxy;
  v.all_proxy_upper = all_proxy_upper;
  v.no_proxy = no_proxy;
  v.no_proxy_upper = no_proxy_upper;
  return v;
}

const char *const h = "http://h:1";
const char *const H = "http://H:2";
const char *const a = "http://a:3";
const char *const A = "http://A:4";
const char *const socks = "socks5://s:1080";

const variables_case variables_cases[] = {
    {"nothing set", variables_of(nullptr, nullptr, nullptr, nullptr), "direct", ""},
    {"all_proxy alone", variables_of(nullptr, nullptr, a, nullptr), "a:3", "all_proxy"},
    {"ALL_PROXY alone", variables_of(nullptr, nullptr, nullptr, A), "A:4", "ALL_PROXY"},
    {"all_proxy before ALL_PROXY", variables_of(nullptr, nullptr, a, A), "a:3", "all_proxy"},
    {"http_proxy before all_proxy", variables_of(h, nullptr, a, A), "h:1", "http_proxy"},
    {"HTTP_PROXY before all_proxy", variables_of(nullptr, H, a, A), "H:2", "HTTP_PROXY"},
    {"http_proxy before HTTP_PROXY", variables_of(h, H, nullptr, nullptr), "h:1", "http_proxy"},
    // curl reads an empty variable as an unset one and goes on to the next.
    {"an empty http_proxy gives way to all_proxy", variables_of("", nullptr, a, nullptr), "a:3",
     "all_proxy"},
    {"an empty http_proxy gives way to HTTP_PROXY", variables_of("", H, a, nullptr), "H:2",
     "HTTP_PROXY"},
    {"an empty all_proxy gives way to ALL_PROXY", variables_of(nullptr, nullptr, "", A), "A:4",
     "ALL_PROXY"},
    {"every variable empty", variables_of("", "", "", ""), "direct", ""},
    // no_proxy covers a proxy from all_proxy as it covers http_proxy.
    {"no_proxy excludes the host from all_proxy",
     variables_of(nullptr, nullptr, a, nullptr, "u.example"), "direct", ""},
    {"NO_PROXY excludes the host from ALL_PROXY",
     variables_of(nullptr, nullptr, nullptr, A, nullptr, "u.example"), "direct", ""},
    {"an empty no_proxy gives way to NO_PROXY",
     variables_of(nullptr, nullptr, a, nullptr, "", "u.example"), "direct", ""},
    {"no_proxy before NO_PROXY", variables_of(nullptr, nullptr, a, nullptr, "b.example", "*"),
     "a:3", "all_proxy"},
    {"no_proxy that misses the host", variables_of(nullptr, nullptr, a, nullptr, "b.example"),
     "a:3", "all_proxy"},
    // An unusable value is refused under the name of its variable, never
    // skipped for the next one or for a direct connection.
    {"a socks all_proxy", variables_of(nullptr, nullptr, socks, nullptr), "refused", "all_proxy"},
    {"a socks ALL_PROXY", variables_of(nullptr, nullptr, nullptr, socks), "refused", "ALL_PROXY"},
    {"a socks all_proxy hides a usable ALL_PROXY", variables_of(nullptr, nullptr, socks, A),
     "refused", "all_proxy"},
    {"a socks http_proxy hides a usable all_proxy", variables_of(socks, nullptr, a, nullptr),
     "refused", "http_proxy"},
    {"an excluded host ignores a socks all_proxy",
     variables_of(nullptr, nullptr, socks, nullptr, "u.example"), "direct", ""},
};

void PrintTo(const variables_case &c, std::ostream *out) { *out << c.name; }

class ProxyVariablesTest : public ::testing::TestWithParam<variables_case> {};

TEST_P(ProxyVariablesTest, ReadsTheVariablesAsCurlDoes) {
  const variables_case &c = GetParam();
  const vorn_proxy_choice choice = vorn_choose_proxy(c.variables, "u.example", 80);
  EXPECT_EQ(c.chosen, outcome(choice));
  EXPECT_EQ(std::string(c.variable), choice.variable);
}

INSTANTIATE_TEST_SUITE_P(Variables, ProxyVariablesTest, ::testing::ValuesIn(variables_cases),
                         [](const ::testing::TestParamInfo<variables_case> &info) {
                           return test_name(info.param.name);
                         });

// The environment reaches the choice under the right names: each variable set
// alone is reported as the one that named the proxy, and NO_PROXY alone
// excludes a host.
TEST(ProxyEnvironmentTest, EachVariableIsReadUnderItsOwnName) {
  const char *const names[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                               "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  std::string saved[6];
  bool had[6];
  for (int i = 0; i < 6; ++i) {
    const char *value = getenv(names[i]);
    had[i] = value != nullptr;
    if (had[i]) saved[i] = value;
    unsetenv(names[i]);
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    setenv(names[i], "http://p:8", 1);
    const vorn_proxy_choice choice = vorn_proxy_from_environment("u.example", 80);
    EXPECT_EQ("p:8", outcome(choice));
    EXPECT_EQ(std::string(names[i]), choice.variable);
    for (const char *no_proxy : {"no_proxy", "NO_PROXY"}) {
      setenv(no_proxy, "u.example", 1);
      EXPECT_EQ("direct", outcome(vorn_proxy_from_environment("u.example", 80))) << no_proxy;
      unsetenv(no_proxy);
    }
    unsetenv(names[i]);
  }
  for (int i = 0; i < 6; ++i)
    if (had[i]) setenv(names[i], saved[i].c_str(), 1);
}

// The log line names the proxy by host and port only: a password must never
// reach the log.
TEST(ProxyChoiceNameTest, TheNameNeverHoldsThePassword) {
  vorn_proxy_variables variables;
  variables.http_proxy = "http://alice:s3cret@proxy.lan:3128";
  const vorn_proxy_choice choice = vorn_choose_proxy(variables, "u.example", 80);
  char name[300];
  EXPECT_EQ(std::string("proxy.lan:3128"), choice.name(name, sizeof name));
}

}  // namespace
