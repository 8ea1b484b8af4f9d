// The update sources a build names: which base URLs are read and how, which
// are refused and why, and the order in which a request asks them; and the
// mirrors a signed list adds in its "#mirror" lines.
#include "updater/update_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "updater/list_directives.h"

namespace {

TEST(UpdateSourceTest, ReadsBaseUrls) {
  const struct {
    const char *text;
    bool tls;
    const char *host;
    int port;
    const char *folder;
    const char *url;  // as the log shows it
  } cases[] = {
      {"http://updates.example.org/downloads/game/", false, "updates.example.org", 80,
       "/downloads/game/", "http://updates.example.org/downloads/game/"},
      {"https://cdn.example.org/game", true, "cdn.example.org", 443, "/game/",
       "https://cdn.example.org/game/"},
      {"HTTPS://CDN.example.org:8443/a/b/", true, "CDN.example.org", 8443, "/a/b/",
       "https://CDN.example.org:8443/a/b/"},
      {"http://127.0.0.1:18480", false, "127.0.0.1", 18480, "/", "http://127.0.0.1:18480/"},
      {"http://[::1]:8080/x/", false, "::1", 8080, "/x/", "http://[::1]:8080/x/"},
      {"https://[2001:db8::7]/", true, "2001:db8::7", 443, "/", "https://[2001:db8::7]/"},
      {"http://host:80/", false, "host", 80, "/", "http://host/"},
      {"http://mirror_2.example.org:65535/p", false, "mirror_2.example.org", 65535, "/p/",
       "http://mirror_2.example.org:65535/p/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    update_source s;
    std::string why;
    ASSERT_TRUE(parse_update_source(c.text, &s, &why)) << why;
    EXPECT_EQ(s.tls, c.tls);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.folder, c.folder);
    EXPECT_EQ(s.url(), c.url);
  }
}

TEST(UpdateSourceTest, RefusesWhatIsNotABaseUrl) {
  const std::string long_host(254, 'a');
  const std::string long_path = "http://h/" + std::string(1100, 'p');
  const std::string refused[] = {
      "",
      "ftp://host/",
      "updates.example.org/game/",
      "http:/host/",
      "http://",
      "http:///game/",
      "http://user:secret@host/",
      "http://host:0/",
      "http://host:65536/",
      "http://host:99999999999999999999/",
      "http://host:/",
      "http://host:80x/",
      "http://host/game?x=1",
      "http://host/game#top",
      "http://host/ga me/",
      "http://host/g%41me/",
      "http://host/a/../b/",
      "http://host/./b/",
      "http://ho\tst/",
      "http://host\r\nX: y/",
      "http://[::1/",
      "http://[zz::1]/",
      "http://[1.2.3.4]/",
      "http://" + long_host + "/",
      long_path,
      std::string("http://host/\x80/"),
  };
  for (const std::string &text : refused) {
    SCOPED_TRACE(text);
    update_source s;
    s.host = "untouched";
    std::string why;
    EXPECT_FALSE(parse_update_source(text, &s, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(s.host, "untouched");
  }
}

TEST(UpdateSourceTest, ReadsAListInOrderAndRefusesItWhole) {
  std::vector<update_source> sources;
  std::string why;
  ASSERT_TRUE(
      parse_update_sources(" https://a.example/g/ ;; http://b.example:81/m/g;", &sources, &why))
      << why;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].url(), "https://a.example/g/");
  EXPECT_EQ(sources[1].url(), "http://b.example:81/m/g/");

  const std::vector<update_source> before = sources;
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "http://h/;";
  const struct {
    std::string text;
    const char *why;
  } refused[] = {
      {"", "no source"},
      {" ; ;", "no source"},
      {"https://a.example/;gopher://b/", "'gopher://b/'"},
      {nine, "more than 8 sources"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(parse_update_sources(c.text.c_str(), &sources, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(sources.size(), before.size());
  }
  EXPECT_FALSE(parse_update_sources(nullptr, &sources, &why));
}

// A build without URLs asks what a launcher before sources asked.
TEST(UpdateSourceTest, TheDefaultSourceBuildsTheSameRequestPaths) {
  const update_source s = default_update_source("updates.example.org", 80, "/downloads/game");
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.url(), "http://updates.example.org/downloads/game/");
  EXPECT_EQ(s.path_of("list.txt.gz"), "/downloads/game/list.txt.gz");
  EXPECT_EQ(s.path_of("/bin/client"), "/downloads/game/bin/client");
  EXPECT_EQ(default_update_source("h", 8080, nullptr).path_of("x"), "/x");
}

// Each request asks the source the run keeps to, then the others once in
// order, and keeps to the one that serves it.
TEST(UpdateSourceTest, ARequestAsksEachSourceOnceFromTheCurrentOne) {
  using o = update_sources::outcome;
  const struct {
    const char *name;
    std::size_t current;
    std::vector<o> answers;  // by source index
    std::string asked;       // the indexes asked, in order, with other_left
    bool served;
    std::size_t current_after;
  } cases[] = {
      {"the first serves", 0, {o::served, o::served, o::served}, "0+", true, 0},
      {"the first fails", 0, {o::try_next, o::served, o::served}, "0+1+", true, 1},
      {"all fail", 0, {o::try_next, o::try_next, o::try_next}, "0+1+2", false, 0},
      {"from the current, wrapping", 2, {o::served, o::try_next, o::try_next}, "2+0+", true, 0},
      {"a stop asks no other", 0, {o::stop, o::served, o::served}, "0+", false, 0},
      {"one source", 0, {o::try_next}, "0", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    update_sources sources;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      update_source s;
      s.host = std::to_string(i);
      sources.list.push_back(s);
    }
    sources.current = c.current;
    std::string asked;
    const bool served = sources.ask([&](const update_source &s, bool other_left) {
      asked += s.host + (other_left ? "+" : "");
      return c.answers[std::stoul(s.host)];
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(sources.current, c.current_after);
  }
}

// Which comment lines the list's fetch keeps: "#mirror" as a word of its own.
TEST(ListDirectiveTest, OnlyMirrorLinesAreKept) {
  const struct {
    const char *line;
    bool kept;
  } cases[] = {
      {"#mirror https://m.example/g/", true},
      {"#mirror\thttps://m.example/g/", true},
      {"#mirror", true},  // kept, and refused when read
      {"#mirrors https://m.example/g/", false},
      {"# mirror https://m.example/g/", false},
      {" #mirror https://m.example/g/", false},
      {"#MIRROR https://m.example/g/", false},
      {"# a comment", false},
      {"#", false},
      {"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_list_directive(c.line, std::strlen(c.line)), c.kept) << c.line;
}

TEST(ListDirectiveTest, MirrorsAreReadInOrderAndABadLineIsRefusedAlone) {
  const std::string long_host(300, 'h');
  std::vector<std::string> lines = {
      "#mirror https://a.example/game/  ",    "#mirror",
      "#mirror ftp://b.example/game/",        "#mirror http://a.example:80/other",
      "#mirror https://a.example:443/game",  // the first again, once read
      "#mirror https://" + long_host + "/g/", "#mirror http://user@c.example/g/",
      "#mirror https://[::1]:8443/g/",
  };
  const list_directives read = read_list_directives(lines, false);
  std::vector<std::string> urls;
  for (const update_source &m : read.mirrors) urls.push_back(m.url());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example/game/", "http://a.example/other/",
                                            "https://[::1]:8443/g/"}));
  ASSERT_EQ(read.refused.size(), 4u);
  EXPECT_EQ(read.refused[0], "Mirror line refused: it names no URL.");
  EXPECT_EQ(read.refused[1].rfind("Mirror 'ftp://b.example/game/' refused: ", 0), 0u)
      << read.refused[1];
  EXPECT_EQ(read.refused[2].rfind("Mirror 'https://hhh", 0), 0u) << read.refused[2];
  EXPECT_LE(read.refused[2].size(), 300u);
  EXPECT_EQ(read.refused[3].rfind("Mirror 'http://user@c.example/g/' refused: ", 0), 0u)
      << read.refused[3];
}

TEST(ListDirectiveTest, MirrorsPastTheLimitAreRefusedAndTold) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < list_directive_limits::maximum_lines; ++i)
    lines.push_back("#mirror http://m" + std::to_string(i) + ".example/g/");
  const list_directives read = read_list_directives(lines, true);
  EXPECT_EQ(read.mirrors.size(), list_directive_limits::maximum_mirrors);
  EXPECT_EQ(read.mirrors.back().host,
            "m" + std::to_string(list_directive_limits::maximum_mirrors - 1) + ".example");
  ASSERT_EQ(read.refused.size(),
            list_directive_limits::maximum_lines - list_directive_limits::maximum_mirrors + 1);
  EXPECT_NE(read.refused.front().find("more than 8 mirrors"), std::string::npos)
      << read.refused.front();
  EXPECT_EQ(read.refused.back(),
            "The update list holds more than 16 mirror lines; the rest were not read.");
  // A line longer than a URL may be is refused before it is read.
  const std::string too_long =
      "#mirror http://m.example/" + std::string(list_directive_limits::maximum_line, 'a') + "/";
  const list_directives one = read_list_directives({too_long}, false);
  EXPECT_TRUE(one.mirrors.empty());
  ASSERT_EQ(one.refused.size(), 1u);
  EXPECT_EQ(one.refused[0].rfind("Mirror line refused: longer than ", 0), 0u);
}

}  // namespace
