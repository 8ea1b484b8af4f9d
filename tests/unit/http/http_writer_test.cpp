// The request writer: requests byte for byte as they go on the wire, and the
// outgoing body path (counted and chunked bodies, the guards around them).
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "http_trace.h"

using http_test::drain;
using http_test::recorder;

namespace {

TEST(HttpWriterTest, TheDownloadersRequestIsExact) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.close_requested = 1;
  ASSERT_EQ(p.start_http_GET("updates.example", "/downloads/game/list.txt.gz"), 1);
  EXPECT_EQ(drain(p),
            "GET /downloads/game/list.txt.gz HTTP/1.1\r\n"
            "Host: updates.example\r\n"
            "Content-Length: 0\r\n"
            "Accept-Encoding: identity\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(p.client_mode, 1);
  EXPECT_EQ(p.close_after_receive, 1);
  EXPECT_STREQ(p.sent_method, "GET");
}

TEST(HttpWriterTest, RequestLinesFollowTheOptions) {
  struct {
    const char *name;
    const char *host;
    const char *path;
    const char *user;
    const char *password;
    int force_1_0, expect, close;
    const char *request;
  } cases[] = {
      {"keep-alive GET", "h", "/a", nullptr, nullptr, 0, 0, 0,
       "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"},
      {"null path", "h", nullptr, nullptr, nullptr, 0, 0, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"},
      {"empty path", "h", "", nullptr, nullptr, 0, 0, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"},
      {"null host", nullptr, "/", nullptr, nullptr, 0, 0, 0,
       "GET / HTTP/1.1\r\nHost: (null)\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"},
      {"blank, DEL and UTF-8 escaped; percent, query and fragment kept", "h",
       "/a b\x7f\xc3\xa9/%20?q=1#f\t", nullptr, nullptr, 0, 0, 0,
       "GET /a%20b%7f%c3%a9/%20?q=1#f%09 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
       "Accept-Encoding: identity\r\n\r\n"},
      {"user without password", "h", "/", "u", "", 0, 0, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic dTo=\r\n"
       "Accept-Encoding: identity\r\n\r\n"},
      {"password without user", "h", "/", "", "p", 0, 0, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic OnA=\r\n"
       "Accept-Encoding: identity\r\n\r\n"},
      {"user and password", "h", "/", "Aladdin", "open sesame", 0, 0, 0,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nAccept-Encoding: identity\r\n\r\n"},
      {"HTTP/1.0 forced closes", "h", "/", nullptr, nullptr, 1, 0, 0,
       "GET / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
       "Connection: close\r\n\r\n"},
      {"every line at once", "h", "/", "u", "p", 0, 1, 1,
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic dTpw\r\n"
       "Accept-Encoding: identity\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.force_http_1_0 = c.force_1_0;
    p.send_expect_100 = c.expect;
    p.close_requested = c.close;
    ASSERT_EQ(p.set_credentials(c.user, c.password), 1);
    ASSERT_EQ(p.start_http_GET(c.host, c.path), 1);
    EXPECT_EQ(drain(p, 7), c.request);
  }
}

TEST(HttpWriterTest, HeadAndPostSendThePathUnescaped) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  ASSERT_EQ(p.start_http_HEAD("h", "/a b"), 1);
  EXPECT_EQ(
      drain(p),
      "HEAD /a b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n");
  EXPECT_STREQ(p.sent_method, "HEAD");

  vorn_http_data_processor_oline q;
  recorder s(q);
  s.tx_body = "hello";
  ASSERT_EQ(q.start_http_POST("h", "/a b", 13, 5), 1);
  EXPECT_EQ(drain(q),
            "POST /a b HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 5\r\nAccept-Encoding: identity\r\n\r\nhello");
  EXPECT_EQ(q.tx_body_remaining, 0);
}

TEST(HttpWriterTest, ChunkedPostEndsWithTheLastChunkAndAnEmptyLine) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.allow_chunked_body = 1;
  r.tx_body = std::string(20, 'x');
  r.tx_piece = 16;
  ASSERT_EQ(p.start_http_POST("h", "/up", 14, 20), 1);
  EXPECT_EQ(drain(p),
            "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream; "
            "charset=utf-8\r\nTransfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n\r\n"
            "10\r\nxxxxxxxxxxxxxxxx\r\n4\r\nxxxx\r\n0\r\n\r\n");
}

TEST(HttpWriterTest, BodyOfUnknownLengthEndsWhenTheCallbackSaysSo) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.allow_chunked_body = 1;
  r.tx_body = "abc";
  ASSERT_EQ(p.start_http_POST("h", "/", 1, -1), 1);
  const std::string sent = drain(p);
  EXPECT_NE(sent.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), "3\r\nabc\r\n0\r\n\r\n");
  // A body of unknown length does not hold back the next message.
  EXPECT_EQ(p.tx_body_remaining, 0);
}

TEST(HttpWriterTest, BodyPulledAsTheCallbackProvidesIt) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  r.tx_end_result = 0;  // nothing more for now
  r.tx_body = "ab";
  ASSERT_EQ(p.start_http_POST("h", "/", 1, 5), 1);
  std::string sent = drain(p);
  EXPECT_EQ(sent.substr(sent.size() - 2), "ab");
  EXPECT_EQ(p.tx_body_remaining, 3);
  // While the counted body is unfinished, no other message may start.
  {
    testing_support::log_capture log;
    EXPECT_EQ(p.start_http_GET("h", "/"), 0);
    EXPECT_EQ(log.text(),
              "Error in vorn_http_data_processor_oline, attempt to 'start_http_GET' without "
              "completing previous message.\n");
  }
  r.tx_body = "cde";
  EXPECT_EQ(drain(p), "cde");
  EXPECT_EQ(p.tx_body_remaining, 0);
  EXPECT_EQ(p.start_http_GET("h", "/"), 1);
}

TEST(HttpWriterTest, BodyFailuresAreReportedNotSent) {
  struct {
    const char *name;
    bool callback;
    int end_result;
    int length;
    const char *log;
  } cases[] = {
      {"no callback", false, -1, 5,
       "Error in vorn_http_data_processor_oline::fill_content_body(), tx callback function was "
       "NULL.\n"},
      {"end before the counted length", true, -1, 5, ""},
      {"callback error", true, -2, 5, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::log_capture log;
    vorn_http_data_processor_oline p;
    recorder r(p);
    if (!c.callback) p.content_body_get_tx_data = nullptr;
    r.tx_end_result = c.end_result;
    EXPECT_EQ(p.start_http_POST("h", "/", 1, c.length), 0);
    char buffer[64];
    EXPECT_EQ(p.get_tx_data(buffer, sizeof buffer), -1);
    // A body failure refuses output but is not the end of the processor.
    EXPECT_EQ(p.failed, 0);
    EXPECT_EQ(log.text().substr(0, strlen(c.log)), c.log);
  }
}

TEST(HttpWriterTest, CallbackHandingMoreThanAskedIsAnError) {
  vorn_http_data_processor_oline p;
  p.content_body_get_tx_data = [](vorn_http_data_processor_oline *, void *, char *, int maximum) {
    return maximum + 1;
  };
  testing_support::log_capture log;
  EXPECT_EQ(p.start_http_POST("h", "/", 1, 10), 0);
  EXPECT_NE(log.text().find("tx callback returned more than asked for."), std::string::npos);
}

TEST(HttpWriterTest, ClosingRequestHoldsBackTheNextUntilItsResponseCompletes) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.close_requested = 1;
  ASSERT_EQ(p.start_http_GET("h", "/1"), 1);
  drain(p);
  {
    testing_support::log_capture log;
    EXPECT_EQ(p.start_http_GET("h", "/2"), 0);
    EXPECT_EQ(log.text(), "");
  }
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(p.receive_all(response.data(), static_cast<int>(response.size())), 1);
  EXPECT_EQ(r.joined(), "head 200 0\ncomplete\nclose\n");
  EXPECT_EQ(p.start_http_GET("h", "/2"), 1);
}

TEST(HttpWriterTest, ARequestHeadTooLongForItsBufferIsRefusedWhole) {
  vorn_http_data_processor_oline p;
  recorder r(p);
  p.close_requested = 1;
  testing_support::log_capture log;
  EXPECT_EQ(p.start_http_GET("h", ("/" + std::string(5990, 'a')).c_str()), 0);
  EXPECT_EQ(log.text(),
            "Error in vorn_http_data_processor_oline::start_http_GET(), message head longer than "
            "5999 characters.\n");
  EXPECT_EQ(p.tx_queue.is_empty(), 1);
  // Nothing was started: a shorter request goes out as usual.
  EXPECT_EQ(p.close_after_receive, 0);
  EXPECT_EQ(p.client_mode, 0);
  EXPECT_EQ(p.start_http_GET("h", "/a"), 1);
}

TEST(HttpWriterTest, OverlongCredentialsAreCutAndReported) {
  vorn_http_data_processor_oline p;
  testing_support::log_capture log;
  const std::string user(70, 'u');
  EXPECT_EQ(p.set_credentials(user.c_str(), "pw"), 0);
  EXPECT_EQ(std::string(p.user_name), std::string(63, 'u'));
  EXPECT_STREQ(p.password, "pw");
  EXPECT_EQ(log.text(), user + "\n");
  EXPECT_EQ(p.set_credentials(nullptr, nullptr), 1);
  EXPECT_STREQ(p.user_name, "");
}

TEST(HttpWriterTest, ResponseLengthLinesFollowThePeersVersion) {
  // The response composer shares the writer's length and Connection rules.
  struct {
    const char *name;
    const char *request;
    int chunked;
    int length;
    const char *lines;
  } cases[] = {
      {"HTTP/1.1, counted", "GET / HTTP/1.1\r\n\r\n", 0, 5, "Content-Length: 5\r\n"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, 5,
       "Content-Length: 5\r\nConnection: close\r\n"},
      {"unknown length closes", "GET / HTTP/1.1\r\n\r\n", 0, -1, "Connection: close\r\n"},
      {"unknown length, chunked", "GET / HTTP/1.1\r\n\r\n", 1, -1,
       "Transfer-Encoding: chunked\r\nConnection: close\r\n"},
      {"counted, chunked", "GET / HTTP/1.1\r\n\r\n", 1, 5, "Transfer-Encoding: chunked\r\n"},
      {"no chunks for HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 1, 5,
       "Content-Length: 5\r\nConnection: close\r\n"},
      {"the request asked to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, 5,
       "Content-Length: 5\r\nConnection: close\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_http_data_processor_oline p;
    recorder r(p);
    p.allow_chunked_body = c.chunked;
    ASSERT_EQ(p.receive_all(c.request, static_cast<int>(strlen(c.request))), 1);
    bounded_text text;
    p.write_header_lines(text, 0, c.length);
    EXPECT_EQ(text.c_str(), std::string(c.lines));
  }
}

}  // namespace
