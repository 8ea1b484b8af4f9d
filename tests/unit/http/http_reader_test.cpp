// The reader on the client side: responses as raw bytes, each fed whole, cut in
// two at every offset and one byte at a time, must give the same callback trace
// and the same result every time.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "http_trace.h"

using http_test::recorder;

namespace {

struct response_case {
  const char *name;
  std::string input;
  int result;         // first receive_all result other than 1, or 1
  const char *trace;  // expected recorder::joined()
  const char *method = "GET";
  int close_requested = 1;  // as the downloader asks
};

std::string run(const response_case &c, const std::vector<size_t> &cuts, int *result) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.close_requested = c.close_requested;
  if (std::string(c.method) == "HEAD")
    p.start_http_HEAD("example", "/f");
  else
    p.start_http_GET("example", "/f");
  http_test::drain(p);
  *result = http_test::feed(p, c.input, cuts);
  return r.joined();
}

const std::string huge = "99999999999999999999";

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const response_case responses[] = {
    {"counted body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1,
     "head 200 5\nbody hello\ncomplete\nclose\n"},
    {"lower-case header name", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 1,
     "head 200 5\nbody hello\ncomplete\nclose\n"},
    {"no blank after the colon", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", 1,
     "head 200 5\nbody hello\ncomplete\nclose\n"},
    {"blanks after the value and a colon inside it",
     "HTTP/1.1 200 OK\r\nX-Time: 12:00\r\nContent-Length: \t5 \t\r\n\r\nhello", 1,
     "head 200 5\nbody hello\ncomplete\nclose\n"},
    {"empty counted body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1,
     "head 200 0\ncomplete\nclose\n"},
    {"a folded line after a field nobody reads goes unread with it",
     "HTTP/1.1 200 OK\r\nX-Note: a\r\n Transfer-Encoding: chunked\r\nContent-Length: "
     "1\r\n\r\nx",
     1, "head 200 1\nbody x\ncomplete\nclose\n"},
    {"a blank-led line before the first field is skipped",
     "HTTP/1.1 200 OK\r\n Content-Length: 9\r\nContent-Length: 1\r\n\r\nx", 1,
     "head 200 1\nbody x\ncomplete\nclose\n"},
    {"a plus sign before the length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", 1,
     "head 200 2\nbody ok\ncomplete\nclose\n"},
    {"chunked with extension, upper and lower case hex, final empty line",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "4;name=value\r\nabcd\r\nA\r\n0123456789\r\na\r\nABCDEFGHIJ\r\n0\r\n\r\n",
     1, "head 200 -1\nbody abcd0123456789ABCDEFGHIJ\ncomplete\nclose\n"},
    {"chunked with blanks before the size and a zero-padded size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n  0003\r\nxyz\r\n0\r\n", 1,
     "head 200 -1\nbody xyz\ncomplete\nclose\n"},
    {"chunked in any case, between blanks and empty list elements",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: , CHUNKED ,\t\r\n\r\n2\r\nok\r\n0\r\n\r\n", 1,
     "head 200 -1\nbody ok\ncomplete\nclose\n"},
    {"chunked wins over a length",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: "
     "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     1, "head 200 1\nbody ok\ncomplete\nclose\n"},
    {"body until the close never completes", "HTTP/1.0 200 OK\r\n\r\nsome bytes", 1,
     "head 200 -1\nbody some bytes\n"},
    {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 1,
     "head 204 5\ncomplete\nclose\n"},
    {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 1,
     "head 304 5\ncomplete\nclose\n"},
    {"the answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1,
     "head 200 5\ncomplete\nclose\n", "HEAD"},
    {"interim 100 then the response; only the final one closes",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1,
     "head 100 -1\ncomplete\nhead 200 2\nbody ok\ncomplete\nclose\n"},
    {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", 1,
     "head 200 3\nbody abc\ncomplete\nclose\n"},
    {"an LF ends a line at once; CR LF after it is the empty line",
     "HTTP/1.1 200 OK\nContent-Length: 3\n\r\nabc", 1, "head 200 3\nbody abc\ncomplete\nclose\n"},
    {"empty lines before the status line are skipped",
     "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 1,
     "head 200 1\nbody x\ncomplete\nclose\n"},
    {"two responses on a kept-alive connection, empty lines between",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
     "1\r\n\r\nb",
     1, "head 200 1\nbody a\ncomplete\nhead 200 1\nbody b\ncomplete\n", "GET", 0},
    {"the response's Connection: close closes a kept-alive exchange",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na", 1,
     "head 200 1\nbody a\ncomplete\nclose\n", "GET", 0},
    {"questionable Connection words are tolerated",
     "HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\nContent-Length: 1\r\n\r\na", 1,
     "head 200 1\nbody a\ncomplete\nclose\n"},
    {"header lines without value are ignored by a client",
     "HTTP/1.1 200 OK\r\nContent-Type:\r\nConnection:\r\nHost:\r\nExpect: x\r\nContent-Length: "
     "1\r\n\r\na",
     1, "head 200 1\nbody a\ncomplete\nclose\n"},
    {"an empty reason phrase, as HTTP/1.1 allows", "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nx", 1,
     "head 200 1\nbody x\ncomplete\nclose\n"},
    {"a status line without reason phrase or the blank before it",
     "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", 1, "head 200 1\nbody x\ncomplete\nclose\n"},
    {"the same length twice is one length",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2 \r\n\r\nok", 1,
     "head 200 2\nbody ok\ncomplete\nclose\n"},
    {"interim 103 with its own header lines, then the response",
     "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     1, "head 103 -1\ncomplete\nhead 200 2\nbody ok\ncomplete\nclose\n"},
    {"a bytes past the counted body start the next message",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 204 X\r\n\r\n", 1,
     "head 200 2\nbody ok\ncomplete\nhead 204 -1\ncomplete\n", "GET", 0},

    // Failures.
    // A CR is a line end only with its LF: read alone, it frames what other
    // readers see as part of a line, or as a line of their own.
    {"a lone CR is no line end", "HTTP/1.1 200 OK\rContent-Length: 3\r\rabc", -1, ""},
    {"an LF CR pair is no line end: its CR is bare",
     "HTTP/1.1 200 OK\n\rContent-Length: 3\n\r\n\rabc", -1, ""},
    {"a bare CR inside a field value",
     "HTTP/1.1 200 OK\r\nX-Note: a\rb\r\nContent-Length: 1\r\n\r\nx", -1, ""},
    {"a bare CR between fields frames nothing",
     "HTTP/1.1 200 OK\r\nx:\rTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", -1, ""},
    {"a bare CR in place of the empty line", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\rx", -1, ""},
    // Read as a C text, the value would end at the NUL: chunked.
    {"a NUL in a field value",
     std::string(
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\0, gzip\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 68),
     -1, ""},
    {"a bare CR ending a chunk size line",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\rabcd\r\n0\r\n\r\n", -1,
     "head 200 -1\n"},
    // No blank may stand between a field name and its colon: ignored, the
    // length let the body run to the close and chunked framing was saved as
    // the body.
    {"a blank before the colon of Content-Length",
     "HTTP/1.1 200 OK\r\nContent-Length : 4\r\n\r\nabcd", -1, ""},
    {"a tab before the colon of Content-Length",
     "HTTP/1.1 200 OK\r\nContent-Length\t: 4\r\n\r\nabcd", -1, ""},
    {"a blank before the colon of Transfer-Encoding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", -1, ""},
    {"a blank before the colon of a field nobody reads",
     "HTTP/1.1 200 OK\r\nX-Note : a\r\nContent-Length: 1\r\n\r\nx", -1, ""},
    // A folded line continues a value already acted on.
    {"a folded line after Transfer-Encoding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n  abc\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", -1,
     ""},
    {"a folded line after Content-Length",
     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\t5\r\n\r\nabcd", -1, ""},
    // We ask for no transfer coding: anything but the one coding chunked
    // would leave the body in a coding we cannot undo, or frame it where
    // other readers read to the close.
    {"chunked before another coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", -1, ""},
    {"chunked after another coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", -1,
     ""},
    {"chunked on a second line after another coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
     "4\r\nabcd\r\n0\r\n\r\n",
     -1, ""},
    {"another coding on a second line after chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
     "4\r\nabcd\r\n0\r\n\r\n",
     -1, ""},
    {"chunked on two lines",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
     "4\r\nabcd\r\n0\r\n\r\n",
     -1, ""},
    {"chunked with a parameter",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", -1, ""},
    {"identity beside a length",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nabcd", -1, ""},
    {"Transfer-Encoding without a coding beside a length",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nContent-Length: 4\r\n\r\nabcd", -1, ""},
    // Where a 206's bytes belong must not be in doubt.
    {"the same Content-Range twice",
     "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-3/4\r\n"
     "Content-Range: bytes 2-3/4\r\nContent-Length: 2\r\n\r\ncd",
     -1, ""},
    {"two Content-Ranges that disagree",
     "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-3/4\r\n"
     "content-range: bytes 0-1/4\r\nContent-Length: 2\r\n\r\ncd",
     -1, ""},
    {"a second Content-Range after an empty one",
     "HTTP/1.1 206 Partial Content\r\nContent-Range:\r\nContent-Range: bytes 2-3/4\r\n"
     "Content-Length: 2\r\n\r\ncd",
     -1, ""},
    {"a bare CR after the chunk data",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r0\r\n\r\n", -1,
     "head 200 -1\nbody abcd\n"},
    {"a status with letters joined to it", "HTTP/1.1 200OK\r\n\r\n", -1, ""},
    {"two lengths that disagree",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk", -1, ""},
    {"a length with letters after its digits", "HTTP/1.1 200 OK\r\nContent-Length: 77xyz\r\n\r\n",
     -1, ""},
    {"status line without status", "HTTP/1.1\r\n\r\n", -1, ""},
    {"status zero", "HTTP/1.1 0 OK\r\n\r\n", -1, ""},
    {"status beyond int", "HTTP/1.1 " + huge + " OK\r\n\r\n", -1, ""},
    {"a first line of fewer than three words", "hello\r\n\r\n", -1, ""},
    {"a request line instead of a status line fails at the end of the head",
     "ICY 200 OK\r\nContent-Length: 1\r\n\r\nx", -1, ""},
    {"a content length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", -1,
     ""},
    {"a content length of only a sign", "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n", -1, ""},
    {"a negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, ""},
    {"a content length just beyond int", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n",
     -1, ""},
    {"a content length far beyond int", "HTTP/1.1 200 OK\r\nContent-Length: " + huge + "\r\n\r\n",
     -1, ""},
    {"a chunk size just beyond int",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nxx", -1, "head 200 -1\n"},
    {"a chunk size of twenty hex digits",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nxx", -1,
     "head 200 -1\n"},
    {"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     -1, "head 200 -1\n"},
    {"an empty chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", -1,
     "head 200 -1\n"},
    {"bytes after the chunk data",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdX\r\n", -1,
     "head 200 -1\nbody abcd\n"},
};

TEST(HttpReaderTest, EveryResponseGivesTheSameTraceHoweverItIsSplit) {
  for (const auto &c : responses) {
    SCOPED_TRACE(c.name);
    int whole_result = 0;
    std::string whole = run(c, {}, &whole_result);
    EXPECT_EQ(whole, c.trace);
    EXPECT_EQ(whole_result, c.result);
    for (const auto &cuts : http_test::every_split(c.input.size())) {
      int result = 0;
      std::string trace = run(c, cuts, &result);
      if (trace != whole || result != whole_result) {
        ADD_FAILURE() << "split into " << cuts.size() + 1 << " blocks (first cut at "
                      << (cuts.empty() ? 0 : cuts[0]) << ") gave\n"
                      << trace << "=> " << result;
        break;
      }
    }
  }
}

TEST(HttpReaderTest, ChunkSizeAtTheLimitOfIntIsAccepted) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.start_http_GET("h", "/");
  http_test::drain(p);
  std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc";
  EXPECT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), 1);
  EXPECT_EQ(p.chunk_remaining, 0x7fffffff - 3);
  EXPECT_EQ(r.joined(), "head 200 -1\nbody abc\n");
}

TEST(HttpReaderTest, RefusingCallbacksFailTheMessageForGood) {
  struct refusal {
    const char *name;
    int head, body, complete;
    const char *trace;
  } cases[] = {
      {"head refused", 0, 1, 1, "head 200 3\n"},
      {"body refused", 1, 0, 1, "head 200 3\nbody abc\n"},
      {"completion refused", 1, 1, 0, "head 200 3\nbody abc\ncomplete\n"},
  };
  const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    r.accept_head = c.head;
    r.accept_body = c.body;
    r.accept_complete = c.complete;
    p.start_http_GET("h", "/");
    http_test::drain(p);
    EXPECT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), -1);
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(r.joined(), c.trace);
    // Nothing is read or sent any more.
    EXPECT_EQ(p.receive_all("x", 1), -1);
    char buffer[16];
    EXPECT_EQ(p.get_tx_data(buffer, sizeof buffer), -1);
    EXPECT_EQ(p.start_http_GET("h", "/"), 0);
  }
}

TEST(HttpReaderTest, MissingCallbacksCountAsRefusals) {
  vorn_http_data_processor_oline p;
  p.start_http_GET("h", "/");
  http_test::drain(p);
  const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), -1);
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.receive_all(input.data(), 0), -1);
}

TEST(HttpReaderTest, ReceivedFieldsStayReadableAfterTheMessage) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.start_http_GET("h", "/");
  http_test::drain(p);
  const std::string input =
      "HTTP/1.1 404 Not Found Here\r\nContent-Type: Text/HTML; charset=utf-8\r\n"
      "Transfer-Encoding: Chunked\r\nContent-Range: bytes 0-9/20\r\n\r\n0\r\n\r\n";
  ASSERT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), 1);
  EXPECT_EQ(p.status_code, 404);
  EXPECT_STREQ(p.reason, "Not Found Here");
  EXPECT_STREQ(p.version_text, "HTTP/1.1");
  EXPECT_EQ(p.version_code, 11);
  EXPECT_STREQ(p.content_type, "Text/HTML; charset=utf-8");
  EXPECT_EQ(p.content_type_code, 2);
  EXPECT_STREQ(p.transfer_encoding, "Chunked");
  EXPECT_STREQ(p.content_range, "bytes 0-9/20");
  EXPECT_EQ(p.first_line.c_str(), std::string("HTTP/1.1 404 Not Found Here"));
}

// What a server's validators and Retry-After can make of the fields a resume
// and a retry go by: a validator is kept only whole and only from its one
// line (a cut one would name another version), and Retry-After only as
// delay-seconds, capped at a day.
TEST(HttpReaderTest, ValidatorsAndRetryAfterAreKeptWholeOrNotAtAll) {
  const struct {
    const char *name;
    std::string lines;  // header lines, each with its CR LF
    const char *etag;
    const char *last_modified;
    long long retry_after;
  } cases[] = {
      {"both validators and a delay",
       "ETag: \"5f3a-3fa9\"\r\nLast-Modified: Thu, 01 Jan 2015 00:00:00 GMT\r\n"
       "Retry-After: 120\r\n",
       "\"5f3a-3fa9\"", "Thu, 01 Jan 2015 00:00:00 GMT", 120},
      {"an ETag that fills the field", "ETag: \"" + std::string(125, 'e') + "\"\r\n",
       nullptr, "", -1},
      {"an ETag one byte too long", "ETag: \"" + std::string(126, 'e') + "\"\r\n", "", "",
       -1},
      {"a Last-Modified too long", "Last-Modified: " + std::string(64, 'd') + "\r\n", "", "",
       -1},
      {"two ETag lines", "ETag: \"a\"\r\nETag: \"b\"\r\n", "", "", -1},
      {"two Last-Modified lines, the ETag kept",
       "Last-Modified: x\r\nETag: \"a\"\r\nLast-Modified: x\r\n", "\"a\"", "", -1},
      {"a delay of many digits is a day", "Retry-After: 99999999999999999999999\r\n", "", "",
       86400},
      {"a delay with trailing blanks", "Retry-After: 7 \t\r\n", "", "", 7},
      {"an HTTP-date delay is none", "Retry-After: Thu, 01 Jan 2015 00:00:00 GMT\r\n", "", "",
       -1},
      {"a negative delay is none", "Retry-After: -5\r\n", "", "", -1},
      {"an empty delay is none", "Retry-After:\r\n", "", "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.start_http_GET("h", "/");
    http_test::drain(p);
    const std::string input = "HTTP/1.1 503 Busy\r\n" + c.lines + "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), 1);
    if (c.etag != nullptr) {
      EXPECT_STREQ(p.etag, c.etag);
    } else {
      EXPECT_EQ(std::string(p.etag), "\"" + std::string(125, 'e') + "\"");
    }
    EXPECT_STREQ(p.last_modified, c.last_modified);
    EXPECT_EQ(p.retry_after_seconds, c.retry_after);
  }
}

TEST(HttpReaderTest, OverlongLinesAndFieldsAreCutNotOverrun) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.start_http_GET("h", "/");
  http_test::drain(p);
  const std::string reason(10000, 'r');
  const std::string type(500, 't');
  const std::string input = "HTTP/1.1 200 " + reason + "\r\nContent-Type: " + type +
                            "\r\nX-Long: " + std::string(20000, 'x') +
                            "\r\nContent-Length: 1\r\n\r\nz";
  ASSERT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), 1);
  EXPECT_EQ(std::string(p.reason), std::string(255, 'r'));
  EXPECT_EQ(std::string(p.content_type), std::string(63, 't'));
  EXPECT_EQ(p.first_line.length, 5999);
  EXPECT_EQ(r.joined(), "head 200 1\nbody z\ncomplete\n");
}

TEST(HttpReaderTest, VersionWordsGiveTheirCodes) {
  struct {
    const char *word;
    int code;
    bool warned;
  } cases[] = {{"HTTP/1.0", 10, false}, {"HTTP/1.1", 11, false}, {"http/1.1", 11, false},
               {"HTTP/0.9", 0, false},  {"HTTP/2", 20, false},   {"HTTP/1.2", 20, false},
               {"HTTP/0", 20, false},   {"HTTP/nan", 20, false}, {"HTTP/x", 20, false},
               {"ICY", 20, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    testing_support::log_capture log;
    vorn_http_data_processor_oline p;
    EXPECT_EQ(p.try_extract_http_version_number(c.word), c.code);
    EXPECT_EQ(
        log.text().find("got bad http version '" + std::string(c.word) + "'.") != std::string::npos,
        c.warned)
        << log.text();
  }
}

TEST(HttpReaderTest, WarningsNameTheOffendingLine) {
  struct {
    const char *header;
    const char *warning;
  } cases[] = {
      {"Content-Length: abc", "got bad content length, line: Content-Length: abc\n"},
      {"Connection: keep-alive, Upgrade",
       "got questionable Connection: line: Connection: keep-alive, Upgrade\n"},
      {"Content-Type:", "got bad content type line: Content-Type:\n"},
      {"Expect: later", "got bad Expect: line: Expect: later\n"},
      {"Transfer-Encoding:", "got bad transfer encoding line: Transfer-Encoding:\n"},
      {"Host:", "got empty host line 'Host:'.\n"},
      {"Content-Length : 4", "got blank before the colon, line: Content-Length : 4\n"},
      {"Content-Range: bytes 0-0/1\r\nContent-Range: bytes 0-0/1",
       "got second Content-Range line: Content-Range: bytes 0-0/1\n"},
      {"Transfer-Encoding: chunked, gzip",
       "got transfer coding other than chunked, line: Transfer-Encoding: chunked, gzip\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    testing_support::log_capture log;
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.start_http_GET("h", "/");
    http_test::drain(p);
    std::string input = std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\n";
    p.receive_all(input.data(), static_cast<int>(input.size()));
    EXPECT_EQ(log.text(), std::string("Warning in vorn_http_data_processor_oline::"
                                      "header_line_parse(), ") +
                              c.warning);
  }
}

TEST(HttpReaderTest, ABadStatusLineIsReported) {
  testing_support::log_capture log;
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.start_http_GET("h", "/");
  http_test::drain(p);
  EXPECT_EQ(p.receive_all("HTTP/1.1 OK\r\n", 13), -1);
  EXPECT_EQ(log.text(),
            "Warning in vorn_http_data_processor_oline::header_line_parse(), failed to parse "
            "response line 'HTTP/1.1 OK'.\n");
}

TEST(HttpReaderTest, TheCloseCompletesOnlyABodyThatRunsUntilIt) {
  struct {
    const char *name;
    const char *input;
    const char *trace;
  } cases[] = {
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nabc", "head 200 -1\nbody abc\ncomplete\n"},
      {"counted body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "head 200 9\nbody abc\n"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
       "head 200 -1\nbody abc\n"},
      // A bare LF ends its line at once, so this head is complete before the
      // close, and the close ends its empty body.
      {"bare-LF head closed right after its empty line", "HTTP/1.0 200 OK\nServer: x\n\n",
       "head 200 -1\ncomplete\n"},
      // A CR waits for its LF; the close says none comes.
      {"head closed after a CR without its LF", "HTTP/1.0 200 OK\r\n\r", ""},
      {"head closed right after its empty line", "HTTP/1.0 200 OK\r\n\r\n",
       "head 200 -1\ncomplete\n"},
      {"head closed inside a line", "HTTP/1.0 200 OK\nServer: x", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.start_http_GET("h", "/");
    http_test::drain(p);
    ASSERT_EQ(p.receive_all(c.input, static_cast<int>(strlen(c.input))), 1);
    p.connection_closed();
    EXPECT_EQ(r.joined(), c.trace);
  }
}

// A header section that never ends, in lines or in one line, fails once it
// passes its cap; the reader has then read at most the cap and a block.
TEST(HttpReaderTest, AnEndlessHeaderSectionFailsAtItsCap) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  struct {
    const char *name;
    std::string first;  // sent once
    std::string piece;  // then repeated for ever
    const char *limit;
  } cases[] = {
      {"many short lines", status, "X: y\r\n", "more than 1000 header lines"},
      {"many long lines", status, "X-Filler: " + std::string(400, 'f') + "\r\n",
       "header section larger"},
      {"one line without end", status, std::string(4096, 'z'), "header section larger"},
      {"empty lines before the status line", "\r\n", "\r\n", "header section larger"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::log_capture log;
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.start_http_GET("h", "/");
    http_test::drain(p);
    ASSERT_EQ(p.receive_all(c.first.data(), static_cast<int>(c.first.size())), 1);
    long long fed = 0;
    int result = 1;
    while (result == 1 && fed < 4 * vorn_http_data_processor_oline::maximum_header_section_bytes) {
      result = p.receive_all(c.piece.data(), static_cast<int>(c.piece.size()));
      fed += static_cast<long long>(c.piece.size());
    }
    EXPECT_EQ(result, -1);
    EXPECT_LE(fed, vorn_http_data_processor_oline::maximum_header_section_bytes + 8192);
    EXPECT_EQ(r.joined(), "");
    EXPECT_NE(log.text().find(c.limit), std::string::npos) << log.text();
  }
}

// A flood of odd header lines gives one warning of a kind per message, not
// one per line or per word.
TEST(HttpReaderTest, EachKindOfWarningIsWrittenOncePerMessage) {
  testing_support::log_capture log;
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.close_requested = 0;
  p.start_http_GET("h", "/");
  http_test::drain(p);
  std::string words;
  for (int i = 0; i < 400; ++i) words += "w" + std::to_string(i) + ",";
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) head += "Connection: " + words + "\r\nContent-Type:\r\n";
  const std::string message = head + "Content-Length: 1\r\n\r\nx";
  const std::string twice = message + message;
  ASSERT_EQ(p.receive_all(twice.data(), static_cast<int>(twice.size())), 1);
  EXPECT_EQ(r.joined(), "head 200 1\nbody x\ncomplete\nhead 200 1\nbody x\ncomplete\n");
  const std::string text = log.text();
  EXPECT_EQ(occurrences(text, "got questionable Connection: line"), 2) << text.size();
  EXPECT_EQ(occurrences(text, "got bad content type line"), 2);
  EXPECT_LT(text.size(), 2 * 6000 + 1000u);
}

}  // namespace
