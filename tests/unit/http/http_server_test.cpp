// The processor as a server: requests read from raw bytes (every split), the
// responses it composes, the 400 path that discards input and closes, and the
// cookies.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "http_trace.h"

using http_test::drain;
using http_test::recorder;

namespace {

// One row of the request table: the raw bytes, the value feed returns for them, the events the
// recorder joins into lines, and the bytes the processor queued.
struct request_case {
  const char *name;
  std::string input;
  // In the rows this is 1 when the input is accepted and 0 when it is rejected with a 400. It is
  // -1 for the status line that stands where a request line belongs.
  int result;
  // Each event is one newline-ended line. In a request line the rows show the method, the host,
  // the path without its leading slashes, the query, 10 or 11 for the HTTP version, and the
  // Content-Length (or -1 when none came); an empty field leaves a doubled blank.
  const char *trace;
  const char *sent;  // everything the processor queued meanwhile
};

// Builds a fresh processor and recorder on each call, so no run inherits state from another. It
// feeds the input cut at the given offsets, where an empty list means one block, then drains what
// was queued. The trace is returned, and the feed result and queued bytes come back through the
// pointers.
std::string run(const request_case &c, const std::vector<size_t> &cuts, int *result,
                std::string *sent) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  *result = http_test::feed(p, c.input, cuts);
  *sent = drain(p);
  return r.joined();
}

// These are the exact bytes every rejected row expects: the rejection answers with no body and
// announces the close.
const char bad_request[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Accepted rows come first, then rejected ones. The rows show several things. A host in an
// absolute-form target is taken even without a Host line. Only leading slashes are stripped, so
// "//a//b" becomes "a//b". Empty lines between requests are skipped. A 100 continue is queued for
// an HTTP/1.1 body or Expect, but not for HTTP/1.0. A repeated Host is accepted only when the two
// values agree.
const request_case requests[] = {
    {"path and query", "GET /index.html?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 1,
     "request GET h index.html x=1 11 -1\ncomplete\n", ""},
    {"absolute form", "GET http://h/a/b?c HTTP/1.1\r\n\r\n", 1,
     "request GET h a/b c 11 -1\ncomplete\n", ""},
    {"absolute form without path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", 1,
     "request GET h   11 -1\ncomplete\n", ""},
    {"every leading slash is dropped", "HEAD //a//b HTTP/1.0\r\n\r\n", 1,
     "request HEAD  a//b  10 -1\ncomplete\n", ""},
    {"two requests, empty lines between", "GET /a HTTP/1.1\r\n\r\n\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
     1, "request GET  a  11 -1\ncomplete\nrequest GET  b  11 -1\ncomplete\n", ""},
    {"POST with a counted body gets 100 continue",
     "POST /up HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 1,
     "request POST  up  11 4\nbody abcd\ncomplete\n", "HTTP/1.1 100 continue\r\n\r\n"},
    {"chunked request body",
     "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1,
     "request PUT  up  11 -1\nbody abc\ncomplete\n", "HTTP/1.1 100 continue\r\n\r\n"},
    {"Expect: 100-continue on GET", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", 1,
     "request GET    11 -1\ncomplete\n", "HTTP/1.1 100 continue\r\n\r\n"},
    {"no 100 continue for HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nz", 1,
     "request POST    10 1\nbody z\ncomplete\n", ""},
    {"no blank after the colon", "GET / HTTP/1.1\r\nHost:h\r\n\r\n", 1,
     "request GET h   11 -1\ncomplete\n", ""},
    {"the same Host twice", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", 1,
     "request GET h   11 -1\ncomplete\n", ""},

    // Rejected: a 400 that closes, the rest of the input swallowed.
    {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0,
     "close\n", bad_request},
    {"content length beyond int", "POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n", 0,
     "close\n", bad_request},
    {"a different second Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, "close\n",
     bad_request},
    {"Host without value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, "close\n", bad_request},
    {"Expect of something else", "GET / HTTP/1.1\r\nExpect: later\r\n\r\n", 0, "close\n",
     bad_request},
    {"request line of two words", "GET /\r\n\r\n", 0, "close\n", bad_request},
    {"path longer than its field", "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n", 0,
     "close\n", bad_request},
    {"query longer than its field", "GET /a?" + std::string(300, 'q') + " HTTP/1.1\r\n\r\n", 0,
     "close\n", bad_request},
    {"a body framed by neither length nor chunks",
     "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0, "close\n",
     bad_request},
    {"a blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 4\r\n\r\nabcd", 0, "close\n",
     bad_request},
    {"a folded Content-Length", "POST / HTTP/1.1\r\nContent-Length: 4\r\n 4\r\n\r\nabcd", 0,
     "close\n", bad_request},
    {"a bare CR in the head", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", 0, "close\n", bad_request},
    {"chunked before another coding, beside a length",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\nabc", 0,
     "close\n", bad_request},
    {"a response where a request belongs", "HTTP/1.1 200 OK\r\n\r\n", -1, "", ""},
};

// Runs each row as one block to get the reference, then again for each split the helper yields,
// each time on a fresh processor through run.
TEST(HttpServerTest, EveryRequestGivesTheSameTraceHoweverItIsSplit) {
  for (const auto &c : requests) {
    SCOPED_TRACE(c.name);
    int whole_result = 0;
    std::string whole_sent;
    // No cuts means the whole input arrives in one receive; its trace, result and queued bytes are
    // the standard every split must reproduce.
    std::string whole = run(c, {}, &whole_result, &whole_sent);
    EXPECT_EQ(whole, c.trace);
    EXPECT_EQ(whole_result, c.result);
    EXPECT_EQ(whole_sent, c.sent);
    // Each element is a list of cut offsets into the input; n cuts give n+1 blocks.
    for (const auto &cuts : http_test::every_split(c.input.size())) {
      int result = 0;
      std::string sent;
      std::string trace = run(c, cuts, &result, &sent);
      // Once input is discarded, later blocks are swallowed whole (1): only the
      // first result is the same.
      if (trace != whole || result != whole_result || sent != whole_sent) {
        // The report gives the block count and the first cut (0 when there is none), so the
        // failing split can be rebuilt.
        ADD_FAILURE() << "split into " << cuts.size() + 1 << " blocks (first cut at "
                      << (cuts.empty() ? 0 : cuts[0]) << ") gave\n"
                      << trace << "=> " << result << "\nsent: " << sent;
        // Stops at the first failing split of a row, so one broken row reports once rather than
        // once per split.
        break;
      }
    }
  }
}

// A negative Content-Length is rejected like the bad lengths in the table; here the processor's
// flags are checked directly instead of through run.
TEST(HttpServerTest, AfterA400TheProcessorStops) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  const std::string input = "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n";
  // The 0 marks the rejection, and discard_input is raised by the same call.
  EXPECT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), 0);
  EXPECT_EQ(p.discard_input, 1);
  // Later input is reported as taken (1) but produces nothing: the drain and the trace below still
  // show only the 400 and the close.
  EXPECT_EQ(p.receive_all("more", 4), 1);  // swallowed
  EXPECT_EQ(drain(p), bad_request);
  EXPECT_EQ(r.joined(), "close\n");
  // failed stays set after the rejection, alongside discard_input.
  EXPECT_EQ(p.failed, 1);
}

// Each row reads a request first, then composes one response; the request's method and version
// shape the answer, as the HEAD and HTTP/1.0 rows show.
TEST(HttpServerTest, ResponsesAreExact) {
  struct {
    const char *name;
    const char *request;
    // Copied into allow_chunked_body. With it set, the rows frame the body in chunks even when the
    // length is known, and the Content-Length line is dropped.
    int chunked;
    // type is a content-type code (1 text/plain, 2 text/html, 11 xml, 13 json, 14 octet-stream); a
    // code without a name, like 5, gives binary/unknown. A length of -1 means unknown, which in
    // these rows always adds Connection: close.
    int status, type, length;
    // A null reason is printed as "(null)" in the status line.
    const char *reason;
    const char *body;
    const char *response;
  } cases[] = {
      {"counted HTML", "GET / HTTP/1.1\r\n\r\n", 0, 200, 2, 5, "OK", "hello",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\n"
       "hello"},
      {"HEAD gets the length but no body", "HEAD / HTTP/1.1\r\n\r\n", 0, 200, 2, 5, "OK", "hello",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
      {"code without a name", "GET / HTTP/1.1\r\n\r\n", 0, 404, 5, 0, "Not Found", "",
       "HTTP/1.1 404 Not Found\r\nContent-Type: binary/unknown; charset=utf-8\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"null reason", "GET / HTTP/1.1\r\n\r\n", 0, 500, 1, 0, nullptr, "",
       "HTTP/1.1 500 (null)\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "0\r\n\r\n"},
      {"unknown length closes", "GET / HTTP/1.1\r\n\r\n", 0, 200, 14, -1, "OK", "abc",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream; charset=utf-8\r\n"
       "Connection: close\r\n\r\nabc"},
      {"unknown length, chunked", "GET / HTTP/1.1\r\n\r\n", 1, 200, 13, -1, "OK", "abc",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"counted, chunked, kept alive", "GET / HTTP/1.1\r\n\r\n", 1, 200, 11, 3, "OK", "abc",
       "HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"answer to HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0, 200, 1, 2, "OK", "ok",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nok"},
      // Statuses without content: the head is the whole message, whatever
      // length the owner names, and the connection stays usable.
      {"304 has neither length nor body", "GET / HTTP/1.1\r\n\r\n", 0, 304, 14, 5, "Not Modified",
       "hello", "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"304 of an unknown length, chunked allowed", "GET / HTTP/1.1\r\n\r\n", 1, 304, 14, -1,
       "Not Modified", "abc", "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"204 to HTTP/1.0 still closes", "GET / HTTP/1.0\r\n\r\n", 0, 204, 1, 0, "No Content", "",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.allow_chunked_body = c.chunked;
    // The request has to be read before send_response, because the reply depends on its method and
    // version.
    ASSERT_EQ(p.receive_all(c.request, static_cast<int>(strlen(c.request))), 1);
    // The body text the response should carry. The HEAD, 304 and 204 rows leave it out of the
    // output, whatever length is named.
    r.tx_body = c.body;
    // send_response returns 1 in every row, including those that send no body.
    EXPECT_EQ(p.send_response(c.status, c.type, c.length, c.reason), 1);
    // The queued bytes are compared whole, so header order and spelling are part of what is
    // checked.
    EXPECT_EQ(drain(p), c.response);
  }
}

// After a 304 the processor reads the next request on the same connection:
// nothing of a body is owed, pulled or waited for.
TEST(HttpServerTest, A304LeavesTheConnectionReadyForTheNextRequest) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  const char first[] = "GET /a HTTP/1.1\r\nIf-None-Match: \"x\"\r\n\r\n";
  ASSERT_EQ(p.receive_all(first, sizeof first - 1), 1);
  r.tx_body = "never sent";
  // The extra lines appear after the status line and before the blank line, and a 304 keeps them.
  p.extra_response_lines = "ETag: \"x\"\r\n";
  // The 10 named as the length is ignored: the 304 carries neither a Content-Length nor a body.
  ASSERT_EQ(p.send_response(304, 14, 10, "Not Modified"), 1);
  // Cleared so the 200 below does not repeat the ETag line; its expected text has none.
  p.extra_response_lines = nullptr;
  // Nothing of the body is owed, so the processor is not left waiting to send 10 bytes before the
  // next request.
  EXPECT_EQ(p.tx_body_remaining, 0);
  EXPECT_EQ(drain(p), "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
  const char second[] = "GET /b HTTP/1.1\r\n\r\n";
  // The second request is accepted on the same processor with no reset in between.
  ASSERT_EQ(p.receive_all(second, sizeof second - 1), 1);
  r.tx_body = "ok";
  ASSERT_EQ(p.send_response(200, 1, 2, "OK"), 1);
  EXPECT_EQ(drain(p),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 2\r\n\r\nok");
  // No close event appears at any point, so both exchanges leave the connection open.
  EXPECT_EQ(r.joined().find("close"), std::string::npos) << r.joined();
}

// What a server gets of a request's range and conditions: each field whole
// from its one line, or empty with its bit still set, so that a value cut
// short (another range, another tag) is never acted on and a condition that
// came is never taken for none. Earlier fields do not leak into the next
// request.
TEST(HttpServerTest, RangeAndConditionsAreKeptWholeOrNotAtAll) {
  using P = vorn_http_data_processor_oline;
  // The value request_fields_seen should take when all four headers come.
  const int all_four = P::request_field_range | P::request_field_if_range |
                       P::request_field_if_none_match | P::request_field_if_modified_since;
  // Each row gives the header lines to add, the value each field should hold, and the expected
  // bitmask.
  const struct {
    const char *name;
    std::string lines;
    // A null range marks the row whose value exactly fills the field. "bytes=" (6) plus 57 digits
    // makes 63 characters, which are kept whole; with 58 digits (64 characters) the field is left
    // empty but its bit is set.
    const char *range, *if_range, *if_none_match, *if_modified_since;
    // A header's bit is set even when its value was refused: too long, repeated (even with the
    // same value), or empty.
    int seen;
  } cases[] = {
      {"all four",
       "Range: bytes=0-9\r\nIf-Range: \"e\"\r\nIf-None-Match: \"a\", W/\"b\"\r\n"
       "If-Modified-Since: Thu, 01 Jan 2015 00:00:00 GMT\r\n",
       "bytes=0-9", "\"e\"", "\"a\", W/\"b\"", "Thu, 01 Jan 2015 00:00:00 GMT", all_four},
      {"names in any case", "rAnGe: bytes=5-\r\nif-none-match: *\r\n", "bytes=5-", "", "*", "",
       P::request_field_range | P::request_field_if_none_match},
      {"none", "Host: h\r\n", "", "", "", "", 0},
      {"a Range that fills the field", "Range: bytes=" + std::string(57, '1') + "\r\n", nullptr, "",
       "", "", P::request_field_range},
      {"a Range one byte too long", "Range: bytes=" + std::string(58, '1') + "\r\n", "", "", "", "",
       P::request_field_range},
      {"two Range lines", "Range: bytes=0-1\r\nRange: bytes=0-1\r\n", "", "", "", "",
       P::request_field_range},
      {"an If-None-Match list too long", "If-None-Match: \"" + std::string(600, 't') + "\"\r\n", "",
       "", "", "", P::request_field_if_none_match},
      {"two If-Range lines", "If-Range: \"a\"\r\nIf-Range: \"b\"\r\n", "", "", "", "",
       P::request_field_if_range},
      {"an empty If-None-Match", "If-None-Match:\r\n", "", "", "", "",
       P::request_field_if_none_match},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    // The row's lines go between the request line and the blank line that ends the head.
    const std::string input = "GET /f HTTP/1.1\r\n" + c.lines + "\r\n";
    ASSERT_EQ(p.receive_all(input.data(), static_cast<int>(input.size())), 1);
    if (c.range != nullptr) {
      EXPECT_STREQ(p.range, c.range);
    } else {
      // The full 63 characters are expected here, the longest Range text the rows show kept.
      EXPECT_EQ(std::string(p.range), "bytes=" + std::string(57, '1'));
    }
    EXPECT_STREQ(p.if_range, c.if_range);
    EXPECT_STREQ(p.if_none_match, c.if_none_match);
    EXPECT_STREQ(p.if_modified_since, c.if_modified_since);
    EXPECT_EQ(p.request_fields_seen, c.seen);
    // The next request on the connection starts clean.
    const char next[] = "GET /g HTTP/1.1\r\n\r\n";
    ASSERT_EQ(p.receive_all(next, sizeof next - 1), 1);
    EXPECT_STREQ(p.range, "");
    EXPECT_STREQ(p.if_none_match, "");
    EXPECT_EQ(p.request_fields_seen, 0);
  }
}

// Each row calls one canned sender after a request has been read and compares its exact bytes.
TEST(HttpServerTest, FixedResponsesAreExact) {
  struct {
    const char *name;
    // Each lambda takes the processor by reference and returns the sender's own result.
    int (*send)(vorn_http_data_processor_oline &);
    const char *response;
    // Set to 1 when the sender should raise a close event; only the two 400 rows do, matching
    // their Connection: close line. The rows also show that a null Location prints as "(null)",
    // and that 413 and 415 fall back to a default reason for both an empty string and null.
    int closes;
  } cases[] = {
      {"301", [](vorn_http_data_processor_oline &p) { return p.send_response_301("/new"); },
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n", 0},
      {"301 without location",
       [](vorn_http_data_processor_oline &p) { return p.send_response_301(nullptr); },
       "HTTP/1.1 301 Moved Permanently\r\nLocation: (null)\r\nContent-Length: 0\r\n\r\n", 0},
      {"400 default",
       [](vorn_http_data_processor_oline &p) { return p.send_response_400(nullptr); },
       "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 1},
      {"400 with reason",
       [](vorn_http_data_processor_oline &p) { return p.send_response_400("No"); },
       "HTTP/1.1 400 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 1},
      {"413 default", [](vorn_http_data_processor_oline &p) { return p.send_response_413(""); },
       "HTTP/1.1 413 Content Body Too Large\r\nContent-Length: 0\r\n\r\n", 0},
      {"415 default",
       [](vorn_http_data_processor_oline &p) { return p.send_response_415(nullptr); },
       "HTTP/1.1 415 Content Body in Unsupported Format\r\nContent-Length: 0\r\n\r\n", 0},
      {"501", [](vorn_http_data_processor_oline &p) { return p.send_response_501(); },
       "HTTP/1.1 501 Unimplemented\r\nContent-Length: 0\r\n\r\n", 0},
      {"100", [](vorn_http_data_processor_oline &p) { return p.send_response_100(); },
       "HTTP/1.1 100 continue\r\n\r\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(p.receive_all(request, sizeof request - 1), 1);
    // The events from reading the request are dropped, so the check below sees only what the
    // sender raised.
    r.events.clear();
    EXPECT_EQ(c.send(p), 1);
    EXPECT_EQ(drain(p), c.response);
    EXPECT_EQ(r.joined(), c.closes ? "close\n" : "");
  }
}

TEST(HttpServerTest, InterimContinueDoesNotCloseAConnectionAskedToClose) {
  // The client asked to close after the exchange; the 100 must not end it
  // before the body and the real answer.
  vorn_http_data_processor_oline p;
  recorder r(p);
  // The head carries both a close request and a counted body.
  const std::string head = "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(p.receive_all(head.data(), static_cast<int>(head.size())), 1);
  // The 100 is queued on the head alone, before any body byte, and raises no close event.
  EXPECT_EQ(drain(p), "HTTP/1.1 100 continue\r\n\r\n");
  // The three body bytes complete the counted body.
  ASSERT_EQ(p.receive_all("abc", 3), 1);
  r.tx_body = "ok";
  ASSERT_EQ(p.send_response(200, 1, 2, "OK"), 1);
  // The close the client asked for shows up on the final answer, just before its body.
  EXPECT_NE(drain(p).find("Connection: close\r\n\r\nok"), std::string::npos);
  // The close comes last, after the request completed and the answer was composed.
  EXPECT_EQ(r.joined(), "request POST    11 3\nbody abc\ncomplete\nclose\n");
}

// With prefix "ab", only cookies whose names start with it, in any case, are kept. They are stored
// without the prefix and can be found in any case.
TEST(HttpServerTest, CookiesAreParsedWithThePrefixAndWrittenAsSetCookieLines) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  ASSERT_EQ(vorn_http_cookie::set_cookie_prefix(&p, "ab"), 1);
  // Returns 2 because abX and ABY are kept and other is not. ABY's value keeps its second '=',
  // since the split is at the first one.
  EXPECT_EQ(p.parse_cookie_header("abX=1; other=2; ABY=3=4"), 2);
  EXPECT_STREQ(p.find_received_cookie("x"), "1");
  EXPECT_STREQ(p.find_received_cookie("Y"), "3=4");
  EXPECT_EQ(p.find_received_cookie("other"), nullptr);
  // Removal also ignores case.
  p.remove_received_cookie("X");
  EXPECT_EQ(p.find_received_cookie("X"), nullptr);

  // The final 1 goes with the Secure attribute, which appears on this cookie's line but not on the
  // expired one.
  p.set_cookie("session", "v1", "example.org", 3600, 1);
  // This name differs only in case, so it replaces the first: one line remains, with v2 and
  // Max-Age=60.
  p.set_cookie("SESSION", "v2", "example.org", 60, 1);  // the same cookie
  // The expired cookie is written with an empty value, an empty Domain and Max-Age=0.
  p.expire_cookie("k", "");
  bounded_text lines;
  // The expected text lists k before session, so the lines do not follow the order of the calls.
  p.write_cookie_lines(lines);
  EXPECT_EQ(std::string(lines.c_str()),
            "Set-Cookie: abk=; Domain=; Path=/; Max-Age=0; HttpOnly\r\n"
            "Set-Cookie: absession=v2; Domain=example.org; Path=/; Max-Age=60; HttpOnly; "
            "Secure\r\n");
  // Cookies to send are found without regard to case and hold the latest value.
  EXPECT_STREQ(p.find_cookie_to_send("Session"), "v2");
}

TEST(HttpServerTest, CookiesBelongToTheRequestThatSentThem) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  // Two requests in one block, and only the first carries a Cookie header.
  const std::string two = "GET /1 HTTP/1.1\r\nCookie: session=abc\r\n\r\nGET /2 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(p.receive_all(two.data(), static_cast<int>(two.size())), 1);
  // The path "2" shows the second request was read.
  EXPECT_STREQ(p.path, "2");
  // The first request's cookie is gone once the next request is read.
  EXPECT_EQ(p.find_received_cookie("session"), nullptr);
}

// Each row gives a Cookie header value, the count parse_cookie_header returns, a name to look up,
// and the value expected, or null for not found.
TEST(HttpServerTest, CookieHeaderCornerCases) {
  struct {
    const char *value;
    int stored;
    const char *key;
    const char *found;
  } cases[] = {
      {"", 0, "a", nullptr},    {"a=1", 1, "a", "1"}, {"a=1;;  b=2", 2, "b", "2"},
      {";a=1", 2, "", ""},      {"=x", 1, "", "x"},   {"flag", 1, "flag", ""},
      {"a=1 a=2", 2, "a", "2"},
  };
  // A leading ';' makes a cookie with an empty name and value, while a doubled ';' between cookies
  // adds none. A blank alone also separates cookies, and the later of two equal names wins. A name
  // without '=' gets an empty value.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    vorn_http_data_processor_oline p;
    EXPECT_EQ(p.parse_cookie_header(c.value), c.stored);
    const char *found = p.find_received_cookie(c.key);
    // A null here means the name must not be found at all, which differs from being found with an
    // empty value.
    if (c.found == nullptr)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_STREQ(found, c.found);
  }
}

TEST(HttpServerTest, APeerCannotPileUpCookies) {
  vorn_http_data_processor_oline p;
  std::string many;
  // Builds the text "c0=v; c1=v; " and so on, up to c199.
  for (int i = 0; i < 200; ++i) many += "c" + std::to_string(i) + "=v; ";
  // Collects the log output written while the limit is hit.
  testing_support::log_capture log;
  // The return counts the 64 cookies stored: c0 through c63 are kept, and c64 onward are dropped.
  EXPECT_EQ(p.parse_cookie_header(many.c_str()), 64);
  EXPECT_STREQ(p.find_received_cookie("c63"), "v");
  EXPECT_EQ(p.find_received_cookie("c64"), nullptr);
  // Known cookies are still updated.
  EXPECT_EQ(p.parse_cookie_header("c1=new"), 1);
  EXPECT_STREQ(p.find_received_cookie("c1"), "new");
}

TEST(HttpServerTest, OverlongCookieTextsAreRefusedAndReported) {
  // Each setter returns 1 on success and 0 on refusal, and a refusal leaves the old value in
  // place.
  vorn_http_cookie cookie;
  testing_support::log_capture log;
  ASSERT_EQ(cookie.set_key("k"), 1);
  const std::string key(64, 'k');
  // A 64-character key is refused, and the earlier "k" stays, as the next check shows.
  EXPECT_EQ(cookie.set_key(key.c_str()), 0);
  EXPECT_STREQ(cookie.key, "k");
  // A 256-character value is refused, while 255 characters are accepted.
  EXPECT_EQ(cookie.set_value(std::string(256, 'v').c_str()), 0);
  EXPECT_EQ(cookie.set_value(std::string(255, 'v').c_str()), 1);
  // A null domain is accepted.
  EXPECT_EQ(cookie.set_domain(nullptr), 1);
  vorn_http_data_processor_oline p;
  // A 32-character prefix is refused and reported.
  EXPECT_EQ(vorn_http_cookie::set_cookie_prefix(&p, std::string(32, 'p').c_str()), 0);
  const std::string expected =
      "Error in vorn_http_cookie::set_key() - incoming string '" + key + "' too long.\n";
  // The set_key report was logged first, so the log starts with it; only a prefix of the log is
  // compared, and the prefix report is searched for.
  EXPECT_EQ(log.text().substr(0, expected.size()), expected);
  EXPECT_NE(log.text().find("Error in vorn_http_cookie::set_cookie_prefix() - incoming string '"),
            std::string::npos);
}

// Names map to codes ignoring case and anything after a ';' or a tab. A name must match whole
// ("text/htmlx" fails), and an unknown or empty name gives 99.
TEST(HttpServerTest, ContentTypesMapBothWays) {
  struct {
    const char *value;
    int code;
  } cases[] = {{"text/plain", 1},
               {"TEXT/HTML; charset=x", 2},
               {"application/json\tx", 13},
               {"application/xml", 11},
               {"application/rss+xml", 12},
               {"text/htmlx", 99},
               {"", 99},
               {"application/octet-stream", 14},
               {"application/x-www-form-urlencoded", 10}};
  for (const auto &c : cases) EXPECT_EQ(content_type_code_of(c.value), c.code) << c.value;
  // Every named code survives a round trip through its name.
  for (int code : {1, 2, 10, 11, 12, 13, 14})
    EXPECT_EQ(content_type_code_of(content_type_name_of(code)), code);
  // Codes outside the named set, negative ones included, all give "binary/unknown".
  for (int code : {-1, 0, 3, 9, 15, 99}) EXPECT_STREQ(content_type_name_of(code), "binary/unknown");
}

TEST(HttpServerTest, ResetAndCloseNowClearTheMessageState) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  const std::string head = "GET /x?y HTTP/1.0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(p.receive_all(head.data(), static_cast<int>(head.size())), 1);
  // Connection: close on the HTTP/1.0 request sets close_requested.
  EXPECT_EQ(p.close_requested, 1);
  // Closing now clears both close flags and raises the close event seen at the end of the trace.
  p.close_connection_now();
  EXPECT_EQ(p.close_requested, 0);
  EXPECT_EQ(p.close_after_send, 0);
  // After the reset the path is empty, version_code is 20, content_length is -1 (the value traces
  // show when no length came) and line_count is 0.
  p.reset_message_fields();
  EXPECT_STREQ(p.path, "");
  EXPECT_EQ(p.version_code, 20);
  EXPECT_EQ(p.content_length, -1);
  EXPECT_EQ(p.line_count, 0);
  // The reset raises no event of its own, so the trace still ends with the close.
  EXPECT_EQ(r.joined(), "request GET  x y 10 -1\ncomplete\nclose\n");
}

}  // namespace
