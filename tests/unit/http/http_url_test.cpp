// Absolute URLs as the downloader asks them, and where a redirect's Location
// leads from the URL that was asked.
#include "http/http_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpUrlTest, ReadsAbsoluteUrls) {
  const struct {
    const char *text;
    bool tls;
    const char *host;
    int port;
    const char *target;
    const char *again;
  } cases[] = {
      {"http://h.example/a/b", false, "h.example", 80, "/a/b", "http://h.example/a/b"},
      {"https://h.example", true, "h.example", 443, "/", "https://h.example/"},
      {"HTTPS://H.example:8443/x?sig=a%2Fb&e=1#frag", true, "H.example", 8443,
       "/x?sig=a%2Fb&e=1", "https://H.example:8443/x?sig=a%2Fb&e=1"},
      {"http://h.example?q", false, "h.example", 80, "/?q", "http://h.example/?q"},
      {"http://[::1]:8080/x", false, "::1", 8080, "/x", "http://[::1]:8080/x"},
      {"http://127.0.0.1:80/", false, "127.0.0.1", 80, "/", "http://127.0.0.1/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    http_url url;
    std::string why;
    ASSERT_TRUE(parse_http_url(c.text, &url, &why)) << why;
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.text(), c.again);
  }
  const std::string refused[] = {"",
                                 "ftp://h/",
                                 "h.example/x",
                                 "http://",
                                 "http:///x",
                                 "http://u:p@h/x",
                                 "http://h:0/",
                                 "http://h:65536/",
                                 "http://h:123456789012345678901/",
                                 "http://h:/",
                                 "http://h:8x/",
                                 "http://h/a b",
                                 "http://h/\x7f",
                                 "http://h\r\nX: 1/",
                                 "http://[::1/",
                                 "http://[::1]x/",
                                 "http://[g::1]/",
                                 "http://h/a\\b",
                                 "http://" + std::string(254, 'a') + "/",
                                 "http://h/" + std::string(5000, 'p')};
  for (const std::string &text : refused) {
    SCOPED_TRACE(text);
    http_url url;
    url.host = "untouched";
    std::string why;
    EXPECT_FALSE(parse_http_url(text, &url, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(url.host, "untouched");
  }
}

TEST(HttpUrlTest, ResolvesALocationAgainstTheUrlAsked) {
  http_url base;
  std::string why;
  ASSERT_TRUE(parse_http_url("https://origin.example:8443/game/builds/client?v=1", &base, &why));
  const struct {
    const char *location;
    const char *result;  // null: refused
  } cases[] = {
      {"https://edge.example/k/client?sig=abc&exp=9", "https://edge.example/k/client?sig=abc&exp=9"},
      {"http://edge.example/client", "http://edge.example/client"},  // the downloader refuses it
      {"//edge.example/client", "https://edge.example/client"},
      {"/moved/client", "https://origin.example:8443/moved/client"},
      {"client-2", "https://origin.example:8443/game/builds/client-2"},
      {"../old/client", "https://origin.example:8443/game/old/client"},
      {"./x/../y", "https://origin.example:8443/game/builds/y"},
      {"../../../../up", "https://origin.example:8443/up"},
      {"?v=2", "https://origin.example:8443/game/builds/client?v=2"},
      {"#top", "https://origin.example:8443/game/builds/client?v=1"},
      {"/a/./b/../c/", "https://origin.example:8443/a/c/"},
      {"https://edge.example/a/../b", "https://edge.example/b"},
      {"", nullptr},
      {"ftp://edge.example/x", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://user@edge.example/x", nullptr},
      {"/a b", nullptr},
      {"/caf\xc3\xa9", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    http_url out;
    out.host = "untouched";
    const bool ok = resolve_location(base, c.location, &out, &why);
    if (c.result == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out.host, "untouched");
    } else {
      ASSERT_TRUE(ok) << why;
      EXPECT_EQ(out.text(), c.result);
    }
  }
}

}  // namespace
