/*
 * Fetches one URL into a file or a data callback by reading blocks from a socket and feeding them
 * to an HTTP processor whose callbacks act on the answer. download() checks its arguments and
 * calls exchange(), which repeats exchange_once() while the last answer set redirected_, moving
 * the connection with follow_redirect() between tries. exchange_once() checks readiness, connects,
 * builds the request target and the extra header lines, sends the request, then feeds the answer
 * to the processor. callback_message_received() asks read_answer() for a verdict, then either
 * opens the destination at the right offset or logs why it refuses. prepare_processor() and
 * request_lines() reset the per-answer state, and end_exchange() closes the file and socket and
 * settles failure.
 */
#include "http/http_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "http/answer_rule.h"
#include "http/http_processor.h"
#include "support/debug_log.h"

namespace {

void report(const char *text, int category) { debug_message(text, category, module_downloader); }

// Recovers the downloader from the processor's user_data, which prepare_processor() sets to this.
vorn_http_downloader *of(void *self) { return static_cast<vorn_http_downloader *>(self); }

// A text that may stand as a header value: printable, no control character.
bool header_safe(const char *value) {
  // A null value passes because callers then send no header for it; a value of 200 characters or
  // more is refused.
  if (value == nullptr) return true;
  for (const char *c = value; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return false;
  return std::strlen(value) < 200;
}

// `host` as a URL and a Host line write it: an IPv6 address in brackets
// ("::1" as "[::1]"), anything else as it is.
const char *host_in_url(const char *host, char *buffer, int size) {
  // A host with a colon and no leading bracket is taken as IPv6 and bracketed. The result is
  // either host or buffer, so buffer must outlive its use, and snprintf truncates to size.
  if (std::strchr(host, ':') == nullptr || host[0] == '[') return host;
  std::snprintf(buffer, static_cast<size_t>(size), "[%s]", host);
  return buffer;
}

}  // namespace

long long vorn_transfer_deadline::steady_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

vorn_http_downloader::~vorn_http_downloader() { close_file(); }

int vorn_http_downloader::next_wait_ms() const {
  // The wait for one socket call is what remains of the current stall window, capped at wait_ms
  // and never below 1 ms. Example: window_ms 30000, 29500 ms since window_start_ and wait_ms 5000
  // give left 500, so 500 is returned.
  const long long left = deadline.window_ms - (deadline.clock() - window_start_);
  if (left < 1) return 1;
  return left < deadline.wait_ms ? static_cast<int>(left) : deadline.wait_ms;
}

int vorn_http_downloader::still_moving(long long moved) {
  // Bytes add up across the window, and once minimum_bytes have moved the window starts again from
  // now. A transfer therefore fails only when a whole window_ms passes with fewer bytes than that.
  // A call with 0 bytes, a read that timed out, still checks the clock.
  window_bytes_ += moved;
  const long long now = deadline.clock();
  if (window_bytes_ >= deadline.minimum_bytes) {
    window_start_ = now;
    window_bytes_ = 0;
    return 1;
  }
  if (now - window_start_ < deadline.window_ms) return 1;
  char text[200];
  std::snprintf(text, sizeof text,
                "Error in vorn_http_downloader::download(), transfer stalled: fewer than %lld "
                "bytes in %lld ms.",
                deadline.minimum_bytes, deadline.window_ms);
  report(text, 2);
  fail(failed_network);
  return 0;
}

int vorn_http_downloader::announced_length_acceptable(long long length) {
  // A length of -1 means no Content-Length was sent and is accepted. The two checks mirror those
  // of read_whole().
  if (length < 0) return 1;
  char text[300];
  if (expected_size >= 0 && length != expected_size) {
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_message_received(), the response "
                  "announces %lld bytes where %lld were expected.  Aborting download.",
                  length, expected_size);
  } else if (maximum_size >= 0 && length > maximum_size) {
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_message_received(), the response "
                  "announces %lld bytes, more than the limit of %lld.  Aborting download.",
                  length, maximum_size);
  } else {
    return 1;
  }
  report(text, 2);
  fail(failed_answer);
  return 0;
}

int vorn_http_downloader::feed_processor(vorn_http_data_processor_oline &processor,
                                         const char *data, int length) {
  int position = 0;
  // receive() may consume nothing while it finishes a line or a message; it
  // always makes progress within a few calls.
  int idle_calls = 0;
  // The loop stops as soon as callback_message_complete() sets response_complete_, so bytes after
  // the answer in this block are never fed.
  while (position < length && !response_complete_) {
    const int r = processor.receive(data + position, length - position);
    if (r < 0) return -1;
    if (r == 0) {
      // More than 8 calls in a row that consume nothing count as a stuck processor.
      if (processor.failed || ++idle_calls > 8) return -1;
      continue;
    }
    idle_calls = 0;
    position += r;
  }
  return 1;
}

int vorn_http_downloader::close_file() {
  // Nothing open counts as success. The descriptor is forgotten even when close fails, so a second
  // call returns 1.
  if (file < 0) return 1;
  // Every block went out with write(2); a close can still report what the
  // file system could not store (a quota, a network file system).
  const int ok = ::close(file) == 0;
  file = -1;
  return ok;
}

int vorn_http_downloader::open_destination(long long offset) {
  // Any descriptor from an earlier attempt is closed first.
  close_file();
  // Not through a link, and without blocking on a FIFO planted in its place;
  // what is there is checked before a byte of it is cut.
  const int fd =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  struct stat info;
  // A link count of 1 refuses a file with another hard link, so cutting it cannot cut a file known
  // under another name; the owner must be the effective user.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid()) {
    debug_message_about(
        "Warning in vorn_http_downloader::callback_message_received(), '", destination.c_str(),
        "' is not a regular file of this user with a single name; it is left as it is.", 2,
        module_downloader);
    ::close(fd);
    return 0;
  }
  const int flags = fcntl(fd, F_GETFL);
  // A file shorter than offset cannot hold the bytes said to be held, so the call fails rather
  // than extending it. Otherwise the file is cut to offset and positioned there, and O_NONBLOCK is
  // dropped so later writes block. An offset of 0 empties the file.
  if (info.st_size < offset || ftruncate(fd, static_cast<off_t>(offset)) != 0 ||
      lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return 0;
  }
  file = fd;
  return 1;
}

int vorn_http_downloader::set_connection(const char *host, int port_number, int tls) {
  if (host == nullptr) {
    report("Error in vorn_http_downloader::set_connection(), NULL host name.", 4);
    return 0;
  }
  // The proxy choice is cleared before it is chosen again, so a redirect to HTTPS never keeps a
  // proxy picked for an earlier plain host.
  use_tls = tls;
  port = port_number;
  proxy = vorn_proxy_choice{};
  // A null host turns TLS host checking off for a plain connection.
  if (!socket.set_tls_host(tls ? host : nullptr)) {
    server_resolved_ = 0;
    return 0;
  }
  // A plain request may go through the player's web proxy; TLS would need a
  // tunnel, which we do not speak.
  if (proxy_from_environment && !tls) proxy = vorn_proxy_from_environment(host, port_number);
  if (proxy.refused) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "Error in vorn_http_downloader::set_connection(), the %s setting cannot be "
                  "used: %s.",
                  proxy.variable, proxy.reason);
    report(text, 4);
    server_resolved_ = 0;
    return 0;
  }
  // When a proxy is used its host is resolved instead of the server's, and connect_to_server()
  // then dials proxy.port instead of port.
  server_resolved_ =
      vorn_network_resolve_addresses(proxy.use ? proxy.host : host, &server_addresses);
  if (proxy.use && !server_resolved_) {
    char name[300];
    debug_message_about(
        "Error in vorn_http_downloader::set_connection(), unable to resolve the "
        "proxy '",
        proxy.name(name, sizeof name), "'.", 4, module_downloader);
  }
  return server_resolved_;
}

int vorn_http_downloader::download(const char *host, const char *path,
                                   const char *destination_file) {
  // failure stays failed_local through each argument refusal and becomes failed_nothing only once
  // all of them pass.
  failure = failed_local;
  if (host == nullptr) {
    report("Error in vorn_http_downloader::download(), NULL host.", 4);
    return 0;
  }
  if (path == nullptr) {
    report("Error in vorn_http_downloader::download(), NULL path.", 4);
    return 0;
  }
  if (destination_file == nullptr) {
    report("Error in vorn_http_downloader::download(), NULL destination file name.", 4);
    return 0;
  }
  // File mode and callback mode exclude each other: a set data_callback refuses a file download.
  if (data_callback != nullptr) {
    report(
        "Error in vorn_http_downloader::download(), attempt to do file based download after "
        "setting data callback.",
        4);
    return 0;
  }
  destination.assign(destination_file);
  failure = failed_nothing;
  return exchange(host, path);
}

// The arguments are not checked here; ready_to_exchange() refuses when neither a destination nor a
// data_callback is set.
int vorn_http_downloader::download(const char *host, const char *path) {
  failure = failed_nothing;
  return exchange(host, path);
}

int vorn_http_downloader::exchange(const char *host, const char *path) {
  // The redirect count covers the whole download, across every hop.
  redirects = 0;
  http_url url;
  url.tls = use_tls != 0;
  url.host = host;
  url.port = port;
  url.target = path;
  for (;;) {
    redirected_ = 0;
    const int result = exchange_once(url.host.c_str(), url.target.c_str());
    // Only a redirect verdict in callback_message_received() sets redirected_. Any other outcome
    // ends the download with this result.
    if (!redirected_) return result;
    // end_exchange() marked the redirected exchange as failed, so failure is cleared before the
    // next hop.
    failure = failed_nothing;
    if (!follow_redirect(&url)) return 0;
  }
}

int vorn_http_downloader::follow_redirect(http_url *url) {
  http_url next;
  std::string why;
  char text[600];
  // Checks run in order: an unreadable location, then a step down from HTTPS to plain HTTP, then
  // the hop limit; the first that applies is logged.
  if (!resolve_location(*url, redirect_location_, &next, &why)) {
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::download(), a redirect (%d) to an address "
                  "that cannot be followed: %s.  Aborting download.",
                  status, why.c_str());
  } else if (url->tls && !next.tls) {
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::download(), a redirect (%d) from HTTPS down "
                  "to plain HTTP is never followed.  Aborting download.",
                  status);
  } else if (redirects >= redirect_limit) {
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::download(), more than %d redirects.  "
                  "Aborting download.",
                  redirect_limit);
  } else {
    // redirects counts the hops followed. With redirect_limit 5, five redirects are followed and
    // the sixth is refused.
    ++redirects;
    if (verbose) {
      const std::string line = "Following a redirect (" + std::to_string(status) + ") from " +
                               url->text() + " to " + next.text() + ".";
      report(line.c_str(), 2);
    }
    *url = next;
    // The new host is resolved again, and its proxy chosen again, before the next exchange_once().
    if (set_connection(url->host.c_str(), url->port, url->tls ? 1 : 0)) return 1;
    fail(failed_network);
    return 0;
  }
  report(text, 2);
  fail(failed_answer);
  return 0;
}

int vorn_http_downloader::exchange_once(const char *host, const char *path) {
  if (!ready_to_exchange() || !connect_to_server()) return 0;
  vorn_http_data_processor_oline processor;
  bounded_text target, extra_lines;
  char bracketed[300];
  // bracketed must stay alive until host_line and the target have been built from host.
  host = host_in_url(host, bracketed, sizeof bracketed);
  request_lines(host, path, &target, &extra_lines);
  prepare_processor(processor, extra_lines.c_str());
  // The Host line names the port unless it is the scheme's own (RFC 9110
  // section 7.2): a cache in front of the server keys its copies on it, and
  // a launcher and a browser asking for the same URL must find the same copy.
  bounded_text host_line;
  host_line.append(host);
  // A plain request to port 8080 sends "host:8080", while TLS on 443 or plain on 80 sends the bare
  // host.
  if (port != (use_tls ? 443 : 80)) {
    char number[16];
    std::snprintf(number, sizeof number, ":%d", port);
    host_line.append(number);
  }
  int result = 0;
  if (!processor.start_http_GET(host_line.c_str(), target.c_str())) {
    report("Error in vorn_http_downloader::download(), unable to start HTTP GET?", 2);
    fail(failed_local);
  } else {
    // send_request() returns -1 once the whole request is out and 0 on a failure it has already
    // recorded.
    result = send_request(processor);
    if (result == -1) result = receive_answer(processor);
  }
  return end_exchange(result);
}

int vorn_http_downloader::ready_to_exchange() {
  if (destination.length == 0 && data_callback == nullptr) {
    report(
        "Error in vorn_http_downloader::download(), NULL destination file name and NULL "
        "download data callback.",
        4);
    fail(failed_local);
    return 0;
  }
  // Without a resolved address there is nowhere to connect.
  if (!server_resolved_) {
    report("Error in vorn_http_downloader::download(), server address not resolved.", 4);
    // A refused proxy setting stays refused; a name that did not resolve may
    // resolve on the next attempt.
    fail(proxy.refused ? failed_local : failed_network);
    return 0;
  }
  // The block buffer is allocated once and kept across exchanges and hops; nothrow turns a memory
  // shortage into failed_local.
  if (buffer_ == nullptr) buffer_.reset(new (std::nothrow) char[block_size]);
  if (buffer_ == nullptr) {
    report("Error in vorn_http_downloader::download(), no memory for the block buffer.", 4);
    fail(failed_local);
    return 0;
  }
  return 1;
}

int vorn_http_downloader::connect_to_server() {
  if (use_tls)
    socket.enable_ssl();
  else
    socket.disable_ssl();
  // Through a proxy the connection goes to the proxy's port; otherwise it goes to the server's.
  if (socket.blocking_connect(server_addresses, proxy.use ? proxy.port : port, connect_timeout_ms) >
      0)
    return 1;
  if (proxy.use) {
    char name[300];
    debug_message_about("Error in vorn_http_downloader::download(), connect to the proxy '",
                        proxy.name(name, sizeof name), "' failed.", 128, module_downloader);
  } else {
    report("Error in vorn_http_downloader::download(), connect failed.", 128);
  }
  socket.close();
  // The socket has said why it refused the certificate.
  fail(socket.tls_refused ? failed_certificate : failed_network);
  return 0;
}

void vorn_http_downloader::request_lines(const char *host, const char *path, bounded_text *target,
                                         bounded_text *extra_lines) {
  // Through a proxy the request line names the whole URL; the Host line stays
  // the server's.
  if (proxy.use) {
    // Only plain requests use a proxy, so the absolute URL is always http, and only a port other
    // than 80 is written out.
    target->append("http://");
    target->append(host);
    if (port != 80) {
      char number[16];
      std::snprintf(number, sizeof number, ":%d", port);
      target->append(number);
    }
    if (path[0] != '/') target->append("/");
  }
  target->append(path);
  // A range is asked only in file mode, with bytes already held, when the file is known to be
  // larger than those bytes, and when if_range is null or header_safe. Example: resume_from 4096
  // and expected_size 10000 send "Range: bytes=4096-"; an expected_size of 4096 or -1 asks for the
  // whole file.
  range_asked_ = destination.length > 0 && resume_from > 0 && expected_size > resume_from &&
                 header_safe(if_range);
  if (range_asked_) {
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%lld-\r\n", resume_from);
    extra_lines->append(range);
    // Without a nonempty if_range the range goes out with no validator, which read_answer() takes
    // on its range alone.
    if (if_range != nullptr && if_range[0] != '\0') {
      extra_lines->append("If-Range: ");
      extra_lines->append(if_range);
      extra_lines->append("\r\n");
    }
  }
  // Becomes 1 when at least one condition header is written. A value that is null, empty or not
  // header_safe is left out without a log line.
  conditional_asked_ = 0;
  const struct {
    const char *field, *value;
  } conditions[] = {{"If-None-Match: ", if_none_match}, {"If-Modified-Since: ", if_modified_since}};
  for (const auto &condition : conditions) {
    if (condition.value == nullptr || condition.value[0] == '\0' || !header_safe(condition.value))
      continue;
    extra_lines->append(condition.field);
    extra_lines->append(condition.value);
    extra_lines->append("\r\n");
    conditional_asked_ = 1;
  }
  if (proxy.use) extra_lines->append(proxy.authorization_line);
}

void vorn_http_downloader::prepare_processor(vorn_http_data_processor_oline &processor,
                                             const char *extra_lines) {
  // Every processor callback is wired to this object, and the per-answer state is cleared so
  // nothing from an earlier exchange or hop reaches the verdict. The stall window starts now.
  processor.user_data = this;
  processor.close_connection = callback_close_connection;
  processor.message_received = callback_message_received;
  processor.content_data_received = callback_content_data_received;
  processor.message_complete = callback_message_complete;
  processor.content_body_get_tx_data = callback_content_body_get_tx_data;
  processor.close_requested = 1;
  processor.extra_request_lines = extra_lines;
  response_complete_ = 0;
  interim_responses_ = 0;
  status = 0;
  not_modified = 0;
  etag[0] = last_modified[0] = '\0';
  retry_after_seconds = -1;
  first_block_ = 1;
  window_start_ = deadline.clock();
  window_bytes_ = 0;
}

int vorn_http_downloader::send_request(vorn_http_data_processor_oline &processor) {
  char *const buffer = buffer_.get();
  // Every queued byte, each block written completely.
  while (socket.state & vorn_tcp_socket::state_connected) {
    const int n = processor.get_tx_data(buffer, block_size);
    if (n == 0) break;
    if (n < 0) {
      report("Error in vorn_http_downloader::download(), unable to start HTTP GET?", 2);
      fail(failed_local);
      return 0;
    }
    for (int written = 0; written < n;) {
      // Each write waits at most what is left of the stall window, and a partial write loops for
      // the rest of the block.
      const int w = socket.blocking_write(buffer + written, n - written, next_wait_ms());
      if (w < 0) {
        report("Error in vorn_http_downloader::download(), blocking write failed.", 2);
        fail(failed_network);
        return 0;
      }
      written += w;
      // A server that takes no bytes holds the request as a silent one holds
      // the answer.
      if (!still_moving(w)) return 0;
    }
  }
  return -1;  // undecided: the answer decides
}

int vorn_http_downloader::receive_answer(vorn_http_data_processor_oline &processor) {
  char *const buffer = buffer_.get();
  for (;;) {
    // callback_close_connection() sets this state, so a close by either side is seen here on the
    // next pass.
    if (socket.state == vorn_tcp_socket::state_unconnected) {
      // The processor closed the socket once the response was complete.
      return response_complete_ ? 1 : finish_on_close(processor);
    }
    const int n = socket.blocking_read(buffer, block_size, next_wait_ms());
    if (n > 0) {
      if (feed_processor(processor, buffer, n) < 0) {
        // A redirect verdict makes the message callback return 0, which fails the processor. That
        // is not logged here, because exchange() follows it.
        if (redirected_) return 0;
        report("Error in vorn_http_downloader::download(), http data fetch failed.", 2);
        fail(failed_answer);
        return 0;
      }
      // The answer is whole: anything after it on this connection is not ours
      // to read.
      if (response_complete_) return 1;
    }
    // A read of 0 bytes, a timeout, still counts against the stall window.
    if (n >= 0) {
      if (!still_moving(n)) return 0;
      continue;
    }
    // A failed read with no read_error recorded is treated like the peer closing.
    if (socket.read_error == 0) return response_complete_ ? 1 : finish_on_close(processor);
    read_failed();
    return 0;
  }
}

void vorn_http_downloader::read_failed() {
  fail(failed_network);
  // With a progress callback the file is left in place for the caller. Without one, a file whose
  // received count equals expected_total is kept, and any other file is closed and deleted.
  const bool all = bytes_received == expected_total;
  if (progress_callback != nullptr) {
    report(all ? "Error in vorn_http_downloader::download(), blocking read failed but all "
                 "data received."
               : "Error in vorn_http_downloader::download(), blocking read failed, not all "
                 "bytes read.",
           2);
  } else if (all) {
    report(
        "Error in vorn_http_downloader::download(), blocking read failed but file seems "
        "ok.  Keeping file.",
        2);
  } else {
    report(
        "Error in vorn_http_downloader::download(), blocking read failed, unknown file "
        "state.  Deleting file.",
        2);
    close_file();
    if (destination.length > 0) unlink(destination.c_str());
  }
}

int vorn_http_downloader::end_exchange(int result) {
  // A failed close reports bytes the file system could not store, which turns even a successful
  // exchange into a failure.
  if (!close_file()) {
    bounded_text message;
    message.append("Error in vorn_http_downloader::download(), unable to write all data to '");
    message.append(destination.c_str());
    message.append("'.");
    report(message.c_str(), 2);
    fail(failed_local);
    result = 0;
  }
  socket.close();
  // A result of 1 clears failure; any other result is passed to fail(failed_answer).
  if (result == 1) {
    failure = failed_nothing;
  } else {
    fail(failed_answer);
  }
  return result;
}

int vorn_http_downloader::finish_on_close(vorn_http_data_processor_oline &processor) {
  // Only a body that has neither a length nor chunks ends with the close; the
  // body is complete only when its last bytes reached the disk.
  processor.connection_closed();
  if (response_complete_) return 1;
  if (processor.failed) {
    fail(failed_answer);
    return 0;
  }
  report(
      "Error in vorn_http_downloader::download(), connection closed before the response was "
      "complete.",
      2);
  fail(failed_network);
  return 0;
}

void vorn_http_downloader::callback_close_connection(vorn_http_data_processor_oline *, void *self) {
  // Closing the socket here makes receive_answer() see state_unconnected on its next pass.
  of(self)->socket.close();
}

int vorn_http_downloader::callback_message_received(vorn_http_data_processor_oline *p, void *self) {
  vorn_http_downloader *d = of(self);
  // An interim answer (100 Continue, 103 Early Hints) comes before the real
  // one and is skipped; 101 would switch protocols, which we never ask for.
  if (p->status_code >= 100 && p->status_code <= 199 && p->status_code != 101) {
    // Up to maximum_interim_responses interim answers are skipped; the next one aborts the
    // download.
    if (++d->interim_responses_ <= maximum_interim_responses) return 1;
    char text[200];
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_message_received(), more than %d "
                  "interim responses.  Aborting download.",
                  maximum_interim_responses);
    report(text, 2);
    d->fail(failed_answer);
    return 0;
  }
  // first_block_ is reset so the first body block of the real answer reports its starting point to
  // progress_callback.
  d->first_block_ = 1;
  d->status = p->status_code;
  d->content_length_ = p->content_length;
  // The validators are copied first because facts_of() reads them from the downloader's own
  // fields.
  copy_validators(*d, *p);
  const answer_reading reading = read_answer(d->facts_of(*p));
  if (d->destination.length == 0 && d->data_callback == nullptr) {
    report(
        "Error in vorn_http_downloader::callback_message_received(), NULL destination file "
        "name and NULL download data callback.",
        4);
    d->fail(failed_local);
    return 0;
  }
  switch (reading.verdict) {
    case answer_verdict::take_whole:
      // take_whole writes from byte 0 and cuts any held file; append keeps the first resume_from
      // bytes.
      return d->begin_body(0);
    case answer_verdict::append:
      return d->begin_body(d->resume_from);
    case answer_verdict::not_modified:
      // No body follows; the processor ends the answer.
      d->not_modified = 1;
      return 1;
    case answer_verdict::restart:
      // A restart is reported as failed_range, which tells the caller to ask again from byte 0.
      d->refuse_answer(*p, reading.why, failed_range);
      return 0;
    case answer_verdict::unavailable:
      // The server's Retry-After value, in seconds, is kept for the caller before the answer is
      // refused.
      d->retry_after_seconds = p->retry_after_seconds;
      d->refuse_answer(*p, reading.why, failed_network);
      return 0;
    case answer_verdict::redirect:
      // The location is copied into the downloader, and returning 0 stops this answer.
      // receive_answer() then returns 0 without a log line, and exchange() follows redirected_.
      d->redirect_location_ = p->location;
      d->redirected_ = 1;
      return 0;
    case answer_verdict::refuse:
      break;
  }
  d->refuse_answer(*p, reading.why, failed_answer);
  return 0;
}

answer_facts vorn_http_downloader::facts_of(const vorn_http_data_processor_oline &p) const {
  answer_facts facts;
  facts.status = p.status_code;
  facts.content_length = p.content_length;
  facts.has_content_range = p.content_range_received != 0;
  facts.content_range = p.content_range;
  facts.etag = etag;
  facts.last_modified = last_modified;
  facts.location = p.location;
  // A range counts only where one was asked: in file mode, resuming.
  facts.resume_from = range_asked_ ? resume_from : 0;
  facts.expected_size = expected_size;
  facts.maximum_size = maximum_size;
  // Without an If-Range the validator is "", which same_validator() accepts.
  facts.asked_validator = range_asked_ && if_range != nullptr ? if_range : "";
  facts.conditional = conditional_asked_ != 0;
  return facts;
}

void vorn_http_downloader::copy_validators(vorn_http_downloader &d,
                                           const vorn_http_data_processor_oline &p) {
  // snprintf truncates to the field's size and always writes the terminating NUL.
  std::snprintf(d.etag, sizeof d.etag, "%s", p.etag);
  std::snprintf(d.last_modified, sizeof d.last_modified, "%s", p.last_modified);
}

int vorn_http_downloader::begin_body(long long offset) {
  // A resumed body counts from the held bytes, and its total is the whole file's size; a whole
  // body's total is its Content-Length, -1 when none was sent. Example: a resume from 4096 of
  // 10000 gives bytes_received 4096 and expected_total 10000.
  bytes_received = offset;
  expected_total = offset > 0 ? expected_size : content_length_;
  // answer_callback can veto the body before the file is touched.
  if (answer_callback != nullptr && !answer_callback(callback_user, offset)) {
    fail(failed_local);
    return 0;
  }
  // Callback mode has no file to open.
  if (destination.length == 0 || open_destination(offset)) return 1;
  debug_message_about(
      "Warning in vorn_http_downloader::callback_message_received(), unable to open output "
      "file '",
      destination.c_str(), "'.  Aborting download.", 2, module_downloader);
  // A partial file that shrank under us is started over; anything else is
  // this side's trouble.
  fail(offset > 0 ? failed_range : failed_local);
  return 0;
}

void vorn_http_downloader::refuse_answer(const vorn_http_data_processor_oline &p, const char *why,
                                         failure_kind kind) {
  // A 200 reaches this method only when read_whole() refused it, so the announced length is what
  // gets logged.
  if (p.status_code == 200) {
    // Only its announced length refuses a 200.
    announced_length_acceptable(p.content_length);
  } else if (kind == failed_range) {
    // Only the rest asked for, of the same version of the file, may be
    // appended; anything else would splice two files.
    char text[500];
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_message_received(), the server "
                  "answered a range from byte %lld with %d '%s' (%s).  Aborting download.",
                  resume_from, p.status_code, p.content_range, why);
    report(text, 2);
  } else if (destination.length > 0) {
    debug_message_about(
        "Warning in vorn_http_downloader::callback_message_received(), download failed for file '",
        destination.c_str(), "'.  Aborting download.", 2, module_downloader);
  } else {
    report(
        "Warning in vorn_http_downloader::callback_message_received(), download failed in "
        "callback mode.",
        2);
  }
  // Only network failures get the extra line that says another try may work.
  if (kind == failed_network) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_message_received(), status %d: %s; "
                  "worth another try.",
                  p.status_code, why);
    report(text, 2);
  } else if (p.status_code >= 300 && p.status_code < 400) {
    // A redirect that cannot be followed is a server's mistake an admin must
    // be able to find: "download failed" alone does not say it.
    char text[200];
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_message_received(), status %d: %s.",
                  p.status_code, why);
    report(text, 2);
  }
  // Through a proxy, the status may be the proxy's own, so the proxy is named.
  report_proxy_status(p.status_code);
  fail(kind);
}

void vorn_http_downloader::report_proxy_status(int status) {
  if (!proxy.use) return;
  char name[300];
  char text[400];
  std::snprintf(text, sizeof text,
                "Warning in vorn_http_downloader::callback_message_received(), status %d "
                "through the proxy '%s'.",
                status, proxy.name(name, sizeof name));
  report(text, 2);
}

int vorn_http_downloader::callback_content_data_received(vorn_http_data_processor_oline *,
                                                         void *self, const char *data, int length) {
  vorn_http_downloader *d = of(self);
  if (length <= 0) return 0;
  // The cap is expected_size when known, else maximum_size. bytes_received includes the resumed
  // bytes, so a resume from 4096 of 10000 allows 5904 more.
  const long long limit = d->expected_size >= 0 ? d->expected_size : d->maximum_size;
  if (limit >= 0 && d->bytes_received + length > limit) {
    // Not one byte past the size: a server must not fill the disk or memory.
    char text[300];
    std::snprintf(text, sizeof text,
                  "Warning in vorn_http_downloader::callback_content_data_received(), the body "
                  "goes on past %lld bytes, the %s.  Bailing.",
                  limit, d->expected_size >= 0 ? "expected size" : "limit");
    report(text, 2);
    d->fail(failed_answer);
    return 0;
  }
  // The first block reports the starting point first, such as the resumed offset, before any bytes
  // are added.
  if (d->first_block_ && d->progress_callback != nullptr)
    d->progress_callback(d->callback_user, d->bytes_received, d->expected_total);
  d->first_block_ = 0;
  int r;
  if (d->destination.length == 0) {
    // In callback mode the data_callback's return value decides whether the processor goes on.
    r = d->data_callback(d->callback_user, data, length);
    d->bytes_received += length;
  } else {
    if (d->file < 0) {
      report(
          "Warning in vorn_http_downloader::callback_content_data_received(), attempt to "
          "download data via callback, only no callback set.",
          2);
      d->fail(failed_local);
      return 0;
    }
    for (int written = 0; written < length;) {
      const ssize_t w = ::write(d->file, data + written, static_cast<size_t>(length - written));
      // A write interrupted by a signal is retried; a write of 0 bytes or any other error fails
      // the download.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return d->fail_to_write();
      written += static_cast<int>(w);
    }
    // file_tap sees each block only after it is fully written, together with the offset where that
    // block starts.
    if (d->file_tap != nullptr) d->file_tap(d->callback_user, d->bytes_received, data, length);
    d->bytes_received += length;
    r = 1;
  }
  if (d->progress_callback != nullptr)
    d->progress_callback(d->callback_user, d->bytes_received, d->expected_total);
  return r;
}

int vorn_http_downloader::fail_to_write() {
  report(
      "Warning in vorn_http_downloader::callback_content_data_received(), unable to write "
      "all data to disk.  Bailing.",
      2);
  fail(failed_local);
  return 0;
}

int vorn_http_downloader::callback_message_complete(vorn_http_data_processor_oline *p, void *self) {
  vorn_http_downloader *d = of(self);
  // An interim answer's end is ignored, because the real answer follows on the same connection.
  if (p->status_code >= 100 && p->status_code <= 199) return 1;  // interim: the answer follows
  d->response_complete_ = 1;
  // The file is closed here so a last write error is caught before the answer counts as complete.
  if (!d->close_file()) {
    // The last bytes did not reach the disk: the download is not complete.
    d->response_complete_ = 0;
    return d->fail_to_write();
  }
  return 1;
}

int vorn_http_downloader::callback_content_body_get_tx_data(vorn_http_data_processor_oline *,
                                                            void *, char *, int) {
  // Returns -1 because a GET has no body to send.
  report(
      "Error in vorn_http_downloader::callback_content_body_get_tx_data(), this callback should "
      "never be invoked.",
      4);
  return -1;
}
