// The reading side of the processor: line assembly, first lines, header lines,
// body framing and the two completion callbacks.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_processor.h"
#include "http/text_fields.h"
#include "support/debug_log.h"
#include "support/words.h"

namespace {

const char header_warning_prefix[] =
    "Warning in vorn_http_data_processor_oline::header_line_parse(), ";

// The kinds of header warning, each written at most once per message.
enum header_warning_kind {
  warned_content_length = 1,
  warned_content_type = 2,
  warned_connection = 4,
  warned_connection_word = 8,
  warned_expect = 16,
  warned_transfer_encoding = 32,
  warned_host = 64,
  warned_line_fault = 128,
  warned_field_name = 256,
  warned_folded_line = 512,
  warned_content_range = 1024,
  warned_request_field = 2048,
};

int is_digit(char c) { return c >= '0' && c <= '9'; }

// A Content-Length value: optional "+" or "-", then decimal digits, then
// nothing but blanks ("77xyz" is no length). 1 with the value when it is a
// number in the range of int that is not negative.
int read_content_length(const char *value, int *out) {
  if (value == nullptr) return 0;
  const char *p = value;
  int negative = 0;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!is_digit(*p)) return 0;
  long long number = 0;
  for (; is_digit(*p); ++p) {
    number = number * 10 + (*p - '0');
    if (number > INT_MAX) return 0;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return 0;
  if (negative && number != 0) return 0;
  *out = static_cast<int>(number);
  return 1;
}

// 1 when the `length` characters at `text` are `expected`, ignoring ASCII
// case.
int equal_nocase(const char *text, size_t length, const char *expected) {
  return std::strlen(expected) == length && http_text::starts_with_nocase(text, expected);
}

// 1 when a Transfer-Encoding value lists one coding, "chunked" in any case,
// with nothing around it but blanks and empty list elements. A parameter
// ("chunked;x=1") makes it another coding: readers disagree on it.
int lists_only_chunked(const char *value) {
  int codings = 0;
  const char *p = value;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') return codings == 1;
    const char *coding = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') ++p;
    if (!equal_nocase(coding, static_cast<size_t>(p - coding), "chunked")) return 0;
    ++codings;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' && *p != ',') return 0;
  }
}

// Replaces every "," and ";" of a text by a blank.
void blank_separators(char *text) {
  for (; *text != '\0'; ++text)
    if (*text == ',' || *text == ';') *text = ' ';
}

// The words of a text one by one (blank, tab and line feed separate them).
const char *first_word(const char *text) {
  while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
  return *text != '\0' ? text : nullptr;
}

}  // namespace

int content_type_code_of(const char *value) {
  static const struct {
    int code;
    const char *name;
  } names[] = {
#define VIRELAN_HTTP_CONTENT_TYPE_ENTRY(name, code, text) {code, text},
      VIRELAN_HTTP_CONTENT_TYPES(VIRELAN_HTTP_CONTENT_TYPE_ENTRY)
#undef VIRELAN_HTTP_CONTENT_TYPE_ENTRY
  };
  if (value == nullptr) return http_content_other;
  size_t n = std::strcspn(value, " ;\t");
  for (const auto &entry : names) {
    if (std::strlen(entry.name) != n) continue;
    size_t i = 0;
    while (i < n && http_text::lower(value[i]) == entry.name[i]) ++i;
    if (i == n) return entry.code;
  }
  return http_content_other;
}

int vorn_http_data_processor_oline::receive_all(const char *data, int length) {
  if (data == nullptr || length < 1) return -1;
  int position = 0;
  // receive() may consume nothing while it finishes a line or a message; it
  // always makes progress within a few calls. Should it ever not, stop rather
  // than spin.
  int idle_calls = 0;
  while (position < length) {
    int r = receive(data + position, length - position);
    if (r < 0) return -1;
    if (r == 0) {
      if (discard_input) return 0;
      if (++idle_calls > 8) {
        debug_message("Error in vorn_http_data_processor_oline::receive_all(), no progress.", 2,
                      module_http);
        failed = 1;
        return -1;
      }
      continue;
    }
    idle_calls = 0;
    position += r;
  }
  return 1;
}

int vorn_http_data_processor_oline::assemble_line(const char *data, int length) {
  int i = 0;
  while (i < length) {
    const int c = static_cast<unsigned char>(data[i]);
    // A CR ends a line only with its LF. Taken as a line end of its own, it
    // let "x:\rTransfer-Encoding: chunked" frame a body that a reader
    // following RFC 9112 sees as one odd field line; and an LF CR pair ended
    // a line whose CR another reader takes as the next line's first byte.
    if (previous_byte == '\r') {
      previous_byte = 0;
      line_complete = 1;
      if (c == '\n') return i + 1;
      line_fault = line_fault_bare_cr;
      return i;
    }
    ++i;
    if (c == '\n') {
      previous_byte = 0;
      line_complete = 1;
      return i;
    }
    // The line is read as a C text, which would end at a NUL: in
    // "Transfer-Encoding: chunked\0, gzip" we would see chunked where a
    // reader following RFC 9110 (section 5.5) refuses the value or reads a
    // blank there.
    if (c == '\0') line_fault = line_fault_nul;
    if (c != '\r') line.append_char(static_cast<char>(c));
    previous_byte = c;
  }
  return i;
}

void vorn_http_data_processor_oline::header_warning(int kind, const char *what, const char *text,
                                                    const char *after, int category) {
  if (warned_kinds & kind) return;
  warned_kinds |= kind;
  bounded_text message;
  message.append(header_warning_prefix);
  message.append(what);
  message.append(text);
  if (after != nullptr) message.append(after);
  debug_message(message.c_str(), category, module_http);
}

void vorn_http_data_processor_oline::finish_message() {
  line.clear();
  line_complete = 0;
  line_fault = 0;
  line_count = 0;
  header_bytes = 0;
  in_header_section = 0;
  if (close_after_receive && (status_code < 100 || status_code > 199)) {
    if (close_connection != nullptr) close_connection(this, user_data);
    close_after_send = 0;
    close_after_receive = 0;
    close_requested = 0;
  }
}

int vorn_http_data_processor_oline::complete_message(int consumed) {
  if (message_complete == nullptr || !message_complete(this, user_data)) {
    failed = 1;
    return -1;
  }
  if (failed) return 0;
  finish_message();
  return consumed;
}

int vorn_http_data_processor_oline::deliver_body(const char *data, int length, int *result) {
  if (content_data_received == nullptr || !content_data_received(this, user_data, data, length)) {
    failed = 1;
    *result = -1;
    return 0;
  }
  if (failed) {
    *result = 0;
    return 0;
  }
  return 1;
}

int vorn_http_data_processor_oline::receive(const char *data, int length) {
  if (data == nullptr || length <= 0 || failed) return -1;
  if (discard_input) return length;
  if (!in_body) return receive_header_mode(data, length);
  if (rx_chunked) return receive_chunked(data, length);

  int m = length;
  if (content_length >= 0 && content_length - body_received < m) m = content_length - body_received;
  if (m > 0) {
    int result;
    if (!deliver_body(data, m, &result)) return result;
    // A body that runs until the close may outgrow an int: the count stops at
    // its largest value.
    body_received = body_received > INT_MAX - m ? INT_MAX : body_received + m;
  }
  if (content_length < 0 || body_received < content_length) return m;
  in_header_section = 0;
  in_body = 0;
  return complete_message(m);
}

int vorn_http_data_processor_oline::receive_header_mode(const char *data, int length) {
  int n = assemble_line(data, length);
  header_bytes = header_bytes > INT_MAX - n ? INT_MAX : header_bytes + n;
  if (header_bytes > maximum_header_section_bytes) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "Error in vorn_http_data_processor_oline::receive(), header section larger than "
                  "%d bytes, refused.",
                  maximum_header_section_bytes);
    debug_message(message, 2, module_http);
    failed = 1;
    return -1;
  }
  if (!line_complete) return n;
  return header_line_complete(n);
}

int vorn_http_data_processor_oline::refuse_head() {
  if (client_mode) {
    failed = 1;
    return -1;
  }
  if (!send_response_400("Bad Request")) {
    failed = 1;
    return -1;
  }
  close_after_send = 1;
  discard_input = 1;
  return 0;
}

int vorn_http_data_processor_oline::header_line_complete(int n) {
  line_complete = 0;

  if (line_fault != 0) {
    header_warning(warned_line_fault,
                   line_fault == line_fault_nul ? "got NUL in line: " : "got CR without LF, line: ",
                   line.c_str(), nullptr, 64);
    line_fault = 0;
    return refuse_head();
  }
  if (line.length > 0) {
    if (line_count < INT_MAX) ++line_count;
    if (line_count > maximum_header_lines) {
      char message[200];
      std::snprintf(message, sizeof message,
                    "Error in vorn_http_data_processor_oline::receive(), more than %d header "
                    "lines, refused.",
                    maximum_header_lines);
      debug_message(message, 2, module_http);
      failed = 1;
      return -1;
    }
    // A questionable line (2) is tolerated by a client only.
    const int verdict = header_line_parse(line.c_str());
    if (verdict == 1 || (verdict == 2 && !client_mode)) return refuse_head();
    line.clear();
    return n;
  }

  if (line_count == 0) return n;  // empty lines before a first line
  if (line_count < INT_MAX) ++line_count;
  if (client_mode ? status_code <= 0 : status_code > 0) {
    failed = 1;
    return -1;
  }
  int body = message_has_body();
  if (body) {
    in_body = 1;
    body_received = 0;
    header_bytes = 0;
    line.clear();
    previous_byte = 0;
  }
  if (!headers_complete()) {
    failed = 1;
    return -1;
  }
  if (failed) return 0;
  if (body) {
    in_header_section = 0;
    line.clear();
    return n;
  }
  return complete_message(n);
}

int vorn_http_data_processor_oline::parse_chunk_size_line(const char *text, int *size) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && http_text::hex_value(p[2]) >= 0) p += 2;
  if (http_text::hex_value(*p) < 0) return 0;
  long long value = 0;
  for (int digits = 0; digits < 20 && http_text::hex_value(*p) >= 0; ++digits, ++p) {
    value = value * 16 + http_text::hex_value(*p);
    // Larger than any chunk this reader can count: malformed, never wrapped.
    if (value > INT_MAX) return 0;
  }
  *size = static_cast<int>(value);
  return 1;
}

int vorn_http_data_processor_oline::receive_chunked(const char *data, int length) {
  switch (chunk_state) {
    case 1: {
      int n = assemble_line(data, length);
      if (!line_complete) return n;
      line_complete = 0;
      const int fault = line_fault;
      line_fault = 0;
      int size = 0;
      if (fault != 0 || line.length == 0 || !parse_chunk_size_line(line.c_str(), &size)) return -1;
      line.clear();
      if (size > 0) {
        chunk_remaining = size;
        chunk_state = 2;
        return n;
      }
      in_header_section = 0;
      in_body = 0;
      return complete_message(n);
    }
    case 2: {
      int m = length < chunk_remaining ? length : chunk_remaining;
      int result;
      if (!deliver_body(data, m, &result)) return result;
      chunk_remaining -= m;
      if (chunk_remaining == 0) {
        chunk_state = 3;
        line.clear();
      }
      return m;
    }
    case 3: {
      int n = assemble_line(data, length);
      if (!line_complete) return n;
      line_complete = 0;
      const int fault = line_fault;
      line_fault = 0;
      if (fault != 0 || line.length > 0) return -1;
      chunk_state = 1;
      line.clear();
      return n;
    }
    default:
      return -1;
  }
}

void vorn_http_data_processor_oline::reset_received_fields() {
  rx_chunked = 0;
  chunk_state = 0;
  chunk_remaining = 0;
  expect_continue_received = 0;
  content_type_code = 0;
  status_code = 0;
  content_length = -1;
  content_range[0] = '\0';
  content_range_received = 0;
  etag[0] = '\0';
  last_modified[0] = '\0';
  location[0] = '\0';
  retry_after_seconds = -1;
  validator_lines_ = 0;
  range[0] = '\0';
  if_range[0] = '\0';
  if_none_match[0] = '\0';
  if_modified_since[0] = '\0';
  request_fields_seen = 0;
  last_field_interpreted = 0;
  version_code = 20;
  http_text::copy(version_text, nullptr);
  http_text::copy(transfer_encoding, nullptr);
  http_text::copy(content_type, nullptr);
  http_text::copy(reason, nullptr);
  http_text::copy(method, nullptr);
  http_text::copy(host, nullptr);
  http_text::copy(path, nullptr);
  http_text::copy(query, nullptr);
  first_line.clear();
  warned_kinds = 0;
}

int vorn_http_data_processor_oline::header_line_parse(const char *text) {
  if (text == nullptr) return 1;
  if (!in_header_section) {
    reset_received_fields();
    // Cookies belong to the message that carried them: a later request on the
    // same connection must not appear to send them again.
    while (received_cookies != nullptr) {
      vorn_http_cookie *next = received_cookies->next;
      delete received_cookies;
      received_cookies = next;
    }
    line_count = 1;
    in_header_section = 1;
    if (http_text::starts_with_nocase(text, "HTTP/")) {
      if (parse_status_line(text)) return 0;
      bounded_text message;
      message.append(header_warning_prefix);
      message.append("failed to parse response line '");
      message.append(text);
      message.append("'.");
      debug_message(message.c_str(), 64, module_http);
      return 1;
    }
    return parse_request_line(text) ? 0 : 1;
  }

  return parse_field_line(text);
}

int vorn_http_data_processor_oline::parse_field_line(const char *text) {
  // A line that begins with a blank or a tab continues the field line before
  // it (obs-fold, RFC 9112 section 5.2). That line was acted on already, and
  // dropping the continuation read "Transfer-Encoding: chunked" folded onto
  // " gzip" as chunked: after a field this reader interprets, a fold makes the
  // message malformed. A fold of a field nobody reads goes unread with it,
  // and one before the first field is skipped, as section 2.2 allows.
  if (text[0] == ' ' || text[0] == '\t') {
    if (!last_field_interpreted) return 0;
    header_warning(warned_folded_line, "got folded line after a field that is read, line: ", text,
                   nullptr, 64);
    return 1;
  }
  // Cleared again below for a field that is not interpreted.
  last_field_interpreted = 1;
  // A line without a colon is no field line; nothing is read from it.
  const char *colon = std::strchr(text, ':');
  if (colon == nullptr) {
    last_field_interpreted = 0;
    return 0;
  }
  const size_t name_length = static_cast<size_t>(colon - text);
  // RFC 9112 allows no blank between the name and its colon. Ignoring
  // "Content-Length : 4" ran the body to the close where other readers count
  // 4 bytes; stripping the blank would agree with some readers and not with
  // others. Such a line makes the message malformed.
  if (std::strcspn(text, " \t") < name_length) {
    header_warning(warned_field_name, "got blank before the colon, line: ", text, nullptr, 64);
    return 1;
  }
  // The value without the blanks before it; null when nothing else is left.
  const char *value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  if (*value == '\0') value = nullptr;
  return interpret_field(text, name_length, value);
}

int vorn_http_data_processor_oline::interpret_field(const char *text, size_t name_length,
                                                    const char *value) {
  using field_reader = int (vorn_http_data_processor_oline::*)(const char *, const char *);
  static constexpr struct {
    const char *name;
    field_reader read;
  } readers[] = {
      {"Content-Length", &vorn_http_data_processor_oline::read_content_length_field},
      {"Content-Range", &vorn_http_data_processor_oline::read_content_range},
      {"Content-Type", &vorn_http_data_processor_oline::read_content_type},
      {"Connection", &vorn_http_data_processor_oline::read_connection},
      {"Expect", &vorn_http_data_processor_oline::read_expect},
      {"Transfer-Encoding", &vorn_http_data_processor_oline::read_transfer_encoding},
      {"Host", &vorn_http_data_processor_oline::read_host},
      {"Cookie", &vorn_http_data_processor_oline::read_cookie},
      {"ETag", &vorn_http_data_processor_oline::read_etag},
      {"Last-Modified", &vorn_http_data_processor_oline::read_last_modified},
      {"Retry-After", &vorn_http_data_processor_oline::read_retry_after},
      {"Location", &vorn_http_data_processor_oline::read_location},
      {"Range", &vorn_http_data_processor_oline::read_range},
      {"If-Range", &vorn_http_data_processor_oline::read_if_range},
      {"If-None-Match", &vorn_http_data_processor_oline::read_if_none_match},
      {"If-Modified-Since", &vorn_http_data_processor_oline::read_if_modified_since},
  };
  for (const auto &reader : readers)
    if (equal_nocase(text, name_length, reader.name)) return (this->*reader.read)(text, value);
  last_field_interpreted = 0;
  return 0;
}

int vorn_http_data_processor_oline::read_content_length_field(const char *text, const char *value) {
  int length = 0;
  if (!read_content_length(value, &length)) {
    header_warning(warned_content_length, "got bad content length, line: ", text, nullptr, 64);
    return 1;
  }
  // Two lengths that disagree leave the body's end in doubt: whichever one
  // is taken, the other reader of the same bytes frames them differently.
  if (content_length >= 0 && content_length != length) {
    header_warning(warned_content_length, "got conflicting content lengths, line: ", text, nullptr,
                   64);
    return 1;
  }
  content_length = length;
  return 0;
}

int vorn_http_data_processor_oline::read_content_range(const char *text, const char *value) {
  // The downloader appends a 206 where this value says the bytes belong.
  // Unlike a length, a range has no repeated form that RFC 9110 lets a
  // reader fold into one: a second line, equal or not, leaves the place in
  // doubt, as two lengths leave the end.
  if (content_range_received) {
    header_warning(warned_content_range, "got second Content-Range line: ", text, nullptr, 64);
    return 1;
  }
  content_range_received = 1;
  http_text::copy(content_range, value);
  return 0;
}

namespace {
// Keeps a validator only when it is the field's one line and fits whole.
template <std::size_t N>
int keep_validator(char (&field)[N], const char *value, int &lines, int bit) {
  const bool first = (lines & bit) == 0;
  lines |= bit;
  if (!first || value == nullptr || !http_text::copy(field, value)) field[0] = '\0';
  return 0;
}
}  // namespace

int vorn_http_data_processor_oline::read_etag(const char *, const char *value) {
  return keep_validator(etag, value, validator_lines_, 1);
}

int vorn_http_data_processor_oline::read_last_modified(const char *, const char *value) {
  return keep_validator(last_modified, value, validator_lines_, 2);
}

int vorn_http_data_processor_oline::read_location(const char *, const char *value) {
  // Two Locations leave the target in doubt: the redirect is then not followed.
  return keep_validator(location, value, validator_lines_, 4);
}

template <std::size_t N>
int vorn_http_data_processor_oline::keep_request_field(char (&field)[N], const char *text,
                                                       const char *value, int bit) {
  // Read cut, a range or an entity tag would be another one; a second line
  // leaves in doubt which one the client meant. Either way the server answers
  // as if the condition failed (see update_server.cpp), never wrongly 304.
  const bool first = (request_fields_seen & bit) == 0;
  request_fields_seen |= bit;
  if (first && value == nullptr) field[0] = '\0';
  if (first && (value == nullptr || http_text::copy(field, value))) return 0;
  field[0] = '\0';
  header_warning(warned_request_field, "ignored a repeated or too long request field, line: ", text,
                 nullptr, 64);
  return 0;
}

int vorn_http_data_processor_oline::read_range(const char *text, const char *value) {
  return keep_request_field(range, text, value, request_field_range);
}

int vorn_http_data_processor_oline::read_if_range(const char *text, const char *value) {
  return keep_request_field(if_range, text, value, request_field_if_range);
}

int vorn_http_data_processor_oline::read_if_none_match(const char *text, const char *value) {
  return keep_request_field(if_none_match, text, value, request_field_if_none_match);
}

int vorn_http_data_processor_oline::read_if_modified_since(const char *text, const char *value) {
  return keep_request_field(if_modified_since, text, value, request_field_if_modified_since);
}

int vorn_http_data_processor_oline::read_retry_after(const char *, const char *value) {
  // delay-seconds = 1*DIGIT; more digits than a day needs are a day.
  long long seconds = 0;
  const char *c = value;
  for (; c != nullptr && *c >= '0' && *c <= '9'; ++c)
    if (seconds < 86400) seconds = seconds * 10 + (*c - '0');
  if (seconds > 86400) seconds = 86400;
  while (c != nullptr && (*c == ' ' || *c == '\t')) ++c;
  retry_after_seconds = c != nullptr && c != value && *c == '\0' ? seconds : -1;
  return 0;
}

int vorn_http_data_processor_oline::read_content_type(const char *text, const char *value) {
  if (value == nullptr) {
    header_warning(warned_content_type, "got bad content type line: ", text, nullptr, 64);
    return 2;
  }
  http_text::copy(content_type, value);
  content_type_code = content_type_code_of(content_type);
  return 0;
}

int vorn_http_data_processor_oline::read_connection(const char *text, const char *value) {
  if (value == nullptr) {
    header_warning(warned_connection, "got bad Connection: line: ", text, nullptr, 64);
    return 2;
  }
  bounded_text words;
  words.append(value);
  blank_separators(words.text);
  for (const char *w = first_word(words.c_str()); w != nullptr; w = next_arg(w)) {
    if (word_equal(w, "close")) {
      if (status_code > 0) {
        close_after_receive = 1;
      } else {
        close_after_send = 1;
        close_requested = 1;
      }
    } else if (!word_equal(w, "te") && !word_equal(w, "keep-alive")) {
      header_warning(warned_connection_word, "got questionable Connection: line: ", text, nullptr,
                     128);
    }
  }
  return 0;
}

int vorn_http_data_processor_oline::read_expect(const char *text, const char *value) {
  if (value != nullptr) {
    bounded_text words;
    words.append(value);
    for (const char *w = first_word(words.c_str()); w != nullptr; w = next_arg(w)) {
      char word[64];
      http_text::copy_word(word, w);
      word[std::strcspn(word, ";")] = '\0';
      if (word_equal(word, "100-continue")) {
        expect_continue_received = 1;
        return 0;
      }
    }
  }
  header_warning(warned_expect, "got bad Expect: line: ", text, nullptr, 64);
  return 2;
}

int vorn_http_data_processor_oline::read_host(const char *text, const char *value) {
  if (value == nullptr) {
    header_warning(warned_host, "got empty host line '", text, "'.", 128);
    return 2;
  }
  char candidate[sizeof host];
  http_text::copy(candidate, value);
  if (host[0] != '\0' && std::strcmp(host, candidate) != 0) return 2;
  std::memcpy(host, candidate, sizeof host);
  return 0;
}

int vorn_http_data_processor_oline::read_cookie(const char *, const char *value) {
  parse_cookie_header(value);
  return 0;
}

int vorn_http_data_processor_oline::read_transfer_encoding(const char *text, const char *value) {
  // A Transfer-Encoding without a coding still overrides a Content-Length
  // for other readers: it frames nothing we could agree on.
  if (value == nullptr) {
    header_warning(warned_transfer_encoding, "got bad transfer encoding line: ", text, nullptr, 64);
    return 1;
  }
  http_text::copy(transfer_encoding, value);
  blank_separators(transfer_encoding);
  // Our requests carry no TE line, so a server may apply no coding but
  // chunked (RFC 9110 section 10.1.4), and nothing here could undo another.
  // Every other coding, and chunked twice (on one line or two), is refused
  // rather than read to the close as RFC 9112 section 6.3 reads a response
  // whose final coding is not chunked: the downloader would save still
  // encoded bytes, chunk framing included, into an executable's temporary
  // file, and a body that ends at the close cannot tell a cut transfer from a
  // whole one. A request gets a 400 and the connection closes.
  if (rx_chunked || !lists_only_chunked(value)) {
    header_warning(warned_transfer_encoding, "got transfer coding other than chunked, line: ", text,
                   nullptr, 64);
    return 1;
  }
  rx_chunked = 1;
  chunk_state = 1;
  return 0;
}

int vorn_http_data_processor_oline::try_extract_http_version_number(const char *word) {
  if (word == nullptr || !http_text::starts_with_nocase(word, "HTTP/")) {
    debug_message_about(
        "Warning in vorn_http_data_processor_oline::try_extract_http_version_number(), got bad "
        "http version '",
        word, "'.", 64, module_http);
    return 20;
  }
  const char *rest = word + 5;
  if (word_equal(rest, "1.0")) return 10;
  if (word_equal(rest, "1.1")) return 11;
  double v = std::strtod(rest, nullptr);
  // Only a number strictly between 0 and 1 is an HTTP/0.x version; NaN is none.
  if (v > 0 && v + 0.000001 < 1) return 0;
  return 20;
}

int vorn_http_data_processor_oline::parse_status_line(const char *text) {
  first_line.assign(text);
  http_text::copy_word(version_text, text);
  version_code = try_extract_http_version_number(version_text);
  const char *status = next_arg(text);
  if (status == nullptr) return 0;
  errno = 0;
  char *end = nullptr;
  long value = std::strtol(status, &end, 10);
  if (value <= 0 || value > INT_MAX || errno == ERANGE) return 0;
  // The status is a number and nothing else ("200OK" is no status).
  if (*end != '\0' && *end != ' ' && *end != '\t') return 0;
  status_code = static_cast<int>(value);
  // The reason phrase may be empty ("HTTP/1.1 200 "), as HTTP/1.1 allows, and
  // some servers leave out the blank before it too.
  const char *phrase = next_arg(status);
  http_text::copy(reason, phrase);
  return 1;
}

int vorn_http_data_processor_oline::parse_request_line(const char *text) {
  first_line.assign(text);
  http_text::copy_word(method, text);
  const char *target = next_arg(text);
  if (target == nullptr) return 0;
  const char *version = next_arg(target);
  if (version == nullptr) return 0;
  while (*target == '/') ++target;

  bounded_text word;
  for (const char *p = target; *p != '\0' && *p != ' ' && *p != '\t' && *p != '\n'; ++p)
    word.append_char(*p);
  char *w = word.text;
  // A target longer than its field would be served as a different, shorter
  // name: such a request line is refused instead of cut.
  if (char *question = std::strchr(w, '?')) {
    *question = '\0';
    if (question[1] != '\0' && !http_text::copy(query, question + 1)) return 0;
  }
  char *scheme_end = std::strstr(w, "://");
  if (scheme_end != nullptr && scheme_end[3] != '\0') {
    char *authority = scheme_end + 3;
    char *slash = std::strchr(authority, '/');
    if (slash != nullptr) {
      *slash = '\0';
      if (slash[1] != '\0' && !http_text::copy(path, slash + 1)) return 0;
    }
    if (!http_text::copy(host, authority)) return 0;
  } else if (!http_text::copy(path, w)) {
    return 0;
  }
  http_text::copy_word(version_text, version);
  version_code = try_extract_http_version_number(version_text);
  return 1;
}

int vorn_http_data_processor_oline::message_has_body() {
  if (status_code > 0) {
    if (status_code >= 100 && status_code <= 199) return 0;
    if (status_code == 204 || status_code == 304) return 0;
    if (word_equal(sent_method, "HEAD")) return 0;
  }
  if (version_code > 10 && rx_chunked) return 1;
  if (content_length > 0) return 1;
  if (content_length == 0) return 0;
  return status_code > 0 ? 1 : 0;
}

int vorn_http_data_processor_oline::headers_complete() {
  if (!client_mode && version_code > 10 && status_code <= 0 && !force_http_1_0 &&
      (expect_continue_received || word_equal(method, "PUT") || word_equal(method, "POST"))) {
    if (!send_response_100()) return 0;
  }
  if (message_received == nullptr) return 0;
  return message_received(this, user_data);
}
