// The downloader's reading of an answer's head: one table of answers against
// what was asked, and the validator a resume keeps.
#include "http/answer_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char *name_of(answer_verdict v) {
  switch (v) {
    case answer_verdict::take_whole:
      return "take_whole";
    case answer_verdict::append:
      return "append";
    case answer_verdict::restart:
      return "restart";
    case answer_verdict::unavailable:
      return "unavailable";
    case answer_verdict::not_modified:
      return "not_modified";
    case answer_verdict::refuse:
      return "refuse";
    case answer_verdict::redirect:
      return "redirect";
  }
  return "?";
}

constexpr long long size = 16297;
constexpr long long held = 8148;
const char *const tag = "\"5f3a-3fa9\"";
const char *const date = "Sat, 12 Dec 2026 10:00:00 GMT";
const std::string rest = "bytes 8148-16296/16297";

// A resume of the held bytes with validator `asked`.
answer_facts resume(int status, const char *range, const char *etag, const char *last_modified,
                    const char *asked = tag) {
  answer_facts f;
  f.status = status;
  f.has_content_range = range != nullptr;
  f.content_range = range != nullptr ? range : "";
  f.content_length = status == 206 ? size - held : size;
  f.etag = etag;
  f.last_modified = last_modified;
  f.resume_from = held;
  f.expected_size = size;
  f.asked_validator = asked;
  return f;
}

answer_facts redirect(int status, const char *location) {
  answer_facts f;
  f.status = status;
  f.location = location;
  f.expected_size = size;
  return f;
}

answer_facts whole(int status, long long length, long long maximum = -1) {
  answer_facts f;
  f.status = status;
  f.content_length = length;
  f.expected_size = maximum < 0 ? size : -1;
  f.maximum_size = maximum;
  return f;
}

// A request for the whole file that asked If-None-Match or If-Modified-Since.
answer_facts conditional(answer_facts f) {
  f.conditional = true;
  return f;
}

TEST(AnswerRuleTest, ReadsEachAnswerAgainstWhatWasAsked) {
  const struct {
    const char *name;
    answer_facts facts;
    answer_verdict verdict;
  } cases[] = {
      {"the whole file", whole(200, size), answer_verdict::take_whole},
      {"the whole file, no length (chunked or to the close)", whole(200, -1),
       answer_verdict::take_whole},
      {"a length other than the listed size", whole(200, size - 1), answer_verdict::refuse},
      {"a length above the limit", whole(200, 5000, 4096), answer_verdict::refuse},
      {"a length within the limit", whole(200, 4096, 4096), answer_verdict::take_whole},
      {"a 206 nobody asked for", whole(206, size), answer_verdict::refuse},
      {"not found", whole(404, 10), answer_verdict::refuse},
      {"a redirect without a Location", whole(302, 0), answer_verdict::refuse},
      {"moved permanently", redirect(301, "/new"), answer_verdict::redirect},
      {"found", redirect(302, "https://edge.example/x?sig=1"), answer_verdict::redirect},
      {"see other", redirect(303, "/x"), answer_verdict::redirect},
      {"temporary", redirect(307, "x"), answer_verdict::redirect},
      {"permanent", redirect(308, "//edge.example/x"), answer_verdict::redirect},
      {"not modified is no redirect", redirect(304, "/x"), answer_verdict::refuse},
      {"multiple choices is not followed", redirect(300, "/x"), answer_verdict::refuse},
      {"use proxy is not followed", redirect(305, "/x"), answer_verdict::refuse},
      {"a redirect while resuming", [] {
         answer_facts f = resume(302, nullptr, "", "");
         f.location = "/edge/file";
         return f;
       }(), answer_verdict::redirect},
      {"an internal error", whole(500, 10), answer_verdict::refuse},
      {"a bad gateway", whole(502, 10), answer_verdict::unavailable},
      {"service unavailable", whole(503, 10), answer_verdict::unavailable},
      {"a gateway timeout", whole(504, 10), answer_verdict::unavailable},
      // Resuming with a strong ETag.
      {"the rest, same ETag", resume(206, rest.c_str(), tag, ""), answer_verdict::append},
      {"the rest, another ETag", resume(206, rest.c_str(), "\"other\"", ""),
       answer_verdict::restart},
      {"the rest, no validator", resume(206, rest.c_str(), "", ""), answer_verdict::restart},
      {"the rest, the same ETag made weak", resume(206, rest.c_str(), "W/\"5f3a-3fa9\"", ""),
       answer_verdict::restart},
      {"the rest, only a Last-Modified", resume(206, rest.c_str(), "", date),
       answer_verdict::restart},
      {"a 200 to the range: the whole file again", resume(200, nullptr, "\"other\"", ""),
       answer_verdict::take_whole},
      {"a range one byte early", resume(206, "bytes 8147-16296/16297", tag, ""),
       answer_verdict::restart},
      {"a range of another size", resume(206, "bytes 8148-16296/16298", tag, ""),
       answer_verdict::restart},
      {"a range that ends early", resume(206, "bytes 8148-16000/16297", tag, ""),
       answer_verdict::restart},
      {"a range with trailing words", resume(206, "bytes 8148-16296/16297 x", tag, ""),
       answer_verdict::restart},
      {"no Content-Range", resume(206, nullptr, tag, ""), answer_verdict::restart},
      {"range not satisfiable", resume(416, "bytes */16297", tag, ""), answer_verdict::restart},
      {"unavailable while resuming", resume(503, nullptr, "", ""), answer_verdict::unavailable},
      // Resuming with a Last-Modified.
      {"the rest, same Last-Modified", resume(206, rest.c_str(), "", date, date),
       answer_verdict::append},
      {"the rest, another Last-Modified",
       resume(206, rest.c_str(), "", "Sun, 13 Dec 2026 10:00:00 GMT", date),
       answer_verdict::restart},
      {"the rest, the date asked only as an ETag", resume(206, rest.c_str(), date, "", date),
       answer_verdict::restart},
      // A copy asked about (If-None-Match, If-Modified-Since): only a 304 to a
      // condition says the copy is current; a 304 to a plain request
      // delivers nothing.
      {"not modified, a condition asked", conditional(whole(304, -1)),
       answer_verdict::not_modified},
      {"not modified, with a length line", conditional(whole(304, size)),
       answer_verdict::not_modified},
      {"not modified, no condition asked", whole(304, -1), answer_verdict::refuse},
      {"a changed file to a condition", conditional(whole(200, size)), answer_verdict::take_whole},
      {"a changed file above the limit to a condition", conditional(whole(200, 5000, 4096)),
       answer_verdict::refuse},
      {"busy, a condition asked", conditional(whole(503, 10)), answer_verdict::unavailable},
      {"not found, a condition asked", conditional(whole(404, 10)), answer_verdict::refuse},
      // A caller that vouches for the held bytes itself takes the range alone.
      {"the rest, no validator asked", resume(206, rest.c_str(), "", "", ""),
       answer_verdict::append},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    answer_facts facts = c.facts;
    EXPECT_STREQ(name_of(c.verdict), name_of(read_answer(facts).verdict));
  }
  // A 206 whose length disagrees with its own range.
  answer_facts wrong_length = resume(206, rest.c_str(), tag, "");
  wrong_length.content_length = size - held + 1;
  EXPECT_STREQ("restart", name_of(read_answer(wrong_length).verdict));
}

TEST(AnswerRuleTest, KeepsAStrongETagElseTheDate) {
  EXPECT_STREQ(tag, resume_validator(tag, date));
  EXPECT_STREQ(date, resume_validator("W/\"weak\"", date));
  EXPECT_STREQ(date, resume_validator("", date));
  EXPECT_STREQ("", resume_validator("", ""));
  EXPECT_STREQ("", resume_validator("W/\"weak\"", ""));
}

}  // namespace
