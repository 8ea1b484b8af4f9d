// The server side of the processor (responses), the HEAD and POST requests, the
// cookie lists, and the small operations an owner calls around a connection.
#include <cstdio>
#include <cstring>
#include <new>

#include "http/http_processor.h"
#include "http/text_fields.h"
#include "support/debug_log.h"
#include "support/words.h"

namespace {

// Cookies a peer may leave on one processor; more are dropped, so that a peer
// cannot make a connection grow without bound.
constexpr int received_cookie_limit = 64;

// Stores `text` in a fixed field of size N, refusing a text rather than cutting it. A text of N or
// more bytes leaves no room for its NUL, so it is logged at level 2, the field is left unchanged
// and 0 is returned. With N of 64, a 63-byte text is copied and a 64-byte one is refused. Null
// zeroes the whole field and returns 1, so null is how a field is cleared.
template <std::size_t N>
int set_field(char (&field)[N], const char *text, const char *setter) {
  if (text == nullptr) {
    std::memset(field, 0, N);
    return 1;
  }
  if (std::strlen(text) >= N) {
    bounded_text message;
    message.append("Error in vorn_http_cookie::");
    message.append(setter);
    message.append("() - incoming string '");
    message.append(text);
    message.append("' too long.");
    debug_message(message.c_str(), 2, module_http);
    return 0;
  }
  http_text::copy(field, text);
  return 1;
}

}  // namespace

// Each entry of the VIRELAN_HTTP_CONTENT_TYPES list expands to one case that returns its text. Any
// other code gets "binary/unknown" rather than null, so callers append the result without a check.
const char *content_type_name_of(int code) {
  switch (code) {
#define VIRELAN_HTTP_CONTENT_TYPE_NAME(name, code, text) \
  case name:                                             \
    return text;
    VIRELAN_HTTP_CONTENT_TYPES(VIRELAN_HTTP_CONTENT_TYPE_NAME)
#undef VIRELAN_HTTP_CONTENT_TYPE_NAME
    default:
      return "binary/unknown";
  }
}

int vorn_http_cookie::set_key(const char *text) { return set_field(key, text, "set_key"); }
int vorn_http_cookie::set_domain(const char *text) { return set_field(domain, text, "set_domain"); }
int vorn_http_cookie::set_value(const char *text) { return set_field(value, text, "set_value"); }
// The prefix belongs to the processor, not to one cookie. It is put before every key that is sent
// and must lead every name that is received.
int vorn_http_cookie::set_cookie_prefix(vorn_http_data_processor_oline *processor,
                                        const char *text) {
  return set_field(processor->cookie_prefix, text, "set_cookie_prefix");
}

int vorn_http_data_processor_oline::send_response(int status, int type_code, int length,
                                                  const char *reason_text) {
  if (refuse_new_message("send_response")) return 0;
  // These statuses carry no body, so the head gets no content type and the number of body bytes to
  // send is forced to zero below.
  const bool without_content = (status >= 100 && status <= 199) || status == 204 || status == 304;
  // The flags are taken before any header writer runs, and that same state is passed to queue_head
  // together with the finished head.
  saved_flags before = save_flags();
  bounded_text text;
  char status_part[24];
  std::snprintf(status_part, sizeof status_part, " %d ", status);
  text.append(version_name());
  text.append(status_part);
  text.append(reason_text);
  text.append("\r\n");
  if (without_content) {
    // Kept alive like a counted body: the head alone is the whole message.
    tx_chunked = 0;
    write_lines_after_length(text, 0, 0);
  } else {
    text.append("Content-Type: ");
    text.append(content_type_name_of(type_code));
    text.append("; charset=utf-8\r\n");
    write_header_lines(text, 0, length);
  }
  // Extra lines go after the framing headers and before the Set-Cookie lines; the blank line that
  // follows them ends the head.
  if (extra_response_lines != nullptr) text.append(extra_response_lines);
  write_cookie_lines(text);
  text.append("\r\n");
  if (!queue_head(text, "send_response", before)) return 0;
  // An answer to HEAD still states `length` in its head but sends no body bytes. A 200 with length
  // 500 leaves tx_body_remaining at 0 for HEAD; for GET it leaves 500 for fill_content_body to
  // send.
  tx_body_remaining = without_content || word_equal(method, "HEAD") ? 0 : length;
  return fill_content_body();
}

// Builds a head that holds only the status line and framing headers, with no content type and a
// length of 0. `status_part` must begin with a blank, as the callers' " 301 ..." texts do.
int vorn_http_data_processor_oline::send_fixed_response(const char *operation,
                                                        const char *status_part,
                                                        const char *location, int with_location) {
  if (refuse_new_message(operation)) return 0;
  saved_flags before = save_flags();
  bounded_text text;
  text.append(version_name());
  text.append(status_part);
  text.append("\r\n");
  if (with_location) {
    text.append("Location: ");
    text.append(location);
    text.append("\r\n");
  }
  write_header_lines(text, 0, 0);
  text.append("\r\n");
  return queue_head(text, operation, before);
}

int vorn_http_data_processor_oline::send_response_100() {
  // An interim answer is only a status line: a length or "Connection: close"
  // in it would end the exchange before the request's body and the real
  // response.
  if (refuse_new_message("send_response_100")) return 0;
  saved_flags before = save_flags();
  bounded_text text;
  text.append(version_name());
  text.append(" 100 continue\r\n\r\n");
  return queue_head(text, "send_response_100", before);
}

int vorn_http_data_processor_oline::send_response_301(const char *location) {
  return send_fixed_response("send_response_301", " 301 Moved Permanently", location, 1);
}

int vorn_http_data_processor_oline::send_response_400(const char *reason_text) {
  if (refuse_new_message("send_response_400")) return 0;
  bounded_text status_part;
  status_part.append(" 400 ");
  status_part.append(reason_text != nullptr && reason_text[0] != '\0' ? reason_text
                                                                      : "Bad request");
  // The close request is raised before the head is built, so it is in force while
  // send_fixed_response writes the head. When nothing is queued the old value is restored, so a
  // refused answer does not mark the connection for closing.
  int saved_close_requested = close_requested;
  close_requested = 1;
  int queued = send_fixed_response("send_response_400", status_part.c_str(), nullptr, 0);
  if (!queued) close_requested = saved_close_requested;
  return queued;
}

// Unlike the 400 answer, this one leaves close_requested unchanged. A null or empty reason takes
// the default text.
int vorn_http_data_processor_oline::send_response_413(const char *reason_text) {
  bounded_text status_part;
  status_part.append(" 413 ");
  status_part.append(reason_text != nullptr && reason_text[0] != '\0' ? reason_text
                                                                      : "Content Body Too Large");
  return send_fixed_response("send_response_413", status_part.c_str(), nullptr, 0);
}

int vorn_http_data_processor_oline::send_response_415(const char *reason_text) {
  bounded_text status_part;
  status_part.append(" 415 ");
  status_part.append(reason_text != nullptr && reason_text[0] != '\0'
                         ? reason_text
                         : "Content Body in Unsupported Format");
  return send_fixed_response("send_response_415", status_part.c_str(), nullptr, 0);
}

int vorn_http_data_processor_oline::send_response_501() {
  return send_fixed_response("send_response_501", " 501 Unimplemented", nullptr, 0);
}

int vorn_http_data_processor_oline::start_http_HEAD(const char *host_text, const char *path_text) {
  return start_request("start_http_HEAD", "HEAD", host_text, path_text, 0);
}

int vorn_http_data_processor_oline::start_http_POST(const char *host_text, const char *path_text,
                                                    int type_code, int length) {
  if (refuse_new_message("start_http_POST")) return 0;
  if (path_text == nullptr || path_text[0] == '\0') path_text = "/";
  saved_flags before = save_flags();
  bounded_text text;
  text.append("POST ");
  text.append(path_text);
  text.append(" ");
  text.append(version_name());
  text.append("\r\nHost: ");
  text.append(host_text);
  text.append("\r\nContent-Type: ");
  text.append(content_type_name_of(type_code));
  text.append("; charset=utf-8\r\n");
  write_header_lines(text, 1, length);
  write_cookie_lines(text);
  text.append("\r\n");
  if (!queue_head(text, "start_http_POST", before)) return 0;
  // The method and client mode are recorded only after the head is queued, so a refused request
  // leaves the processor as it was.
  http_text::copy(sent_method, "POST");
  client_mode = 1;
  tx_body_remaining = length;
  return fill_content_body();
}

// Each list holds a key at most once. An existing key is updated in place; a new key is pushed at
// the head. A failed allocation drops the cookie without any message. Because set_field refuses a
// text that is too long, such a value or domain leaves the old one in place.
void vorn_http_data_processor_oline::store_cookie(vorn_http_cookie **list, const char *key,
                                                  const char *value, const char *domain,
                                                  int max_age, int secure) {
  vorn_http_cookie *cookie = *list;
  while (cookie != nullptr && !word_equal_nonnull(cookie->key, key)) cookie = cookie->next;
  if (cookie == nullptr) {
    cookie = new (std::nothrow) vorn_http_cookie;
    if (cookie == nullptr) return;
    cookie->next = *list;
    *list = cookie;
    cookie->set_key(key);
  }
  cookie->set_value(value);
  cookie->set_domain(domain);
  cookie->secure = secure;
  cookie->max_age = max_age;
}

void vorn_http_data_processor_oline::set_cookie(const char *key, const char *value,
                                                const char *domain, int max_age, int secure) {
  store_cookie(&cookies_to_send, key, value, domain, max_age, secure);
}

void vorn_http_data_processor_oline::expire_cookie(const char *key, const char *domain) {
  // An empty value with max_age 0 makes write_cookie_lines send "Max-Age=0;", which asks the peer
  // to drop the cookie.
  store_cookie(&cookies_to_send, key, "", domain, 0, 0);
}

void vorn_http_data_processor_oline::add_received_cookie(const char *key, const char *value) {
  store_cookie(&received_cookies, key, value, nullptr, 0, 0);
}

namespace {
// Returns a pointer to the value inside the first cookie whose key matches, or null. The pointer
// stays valid only until that cookie is removed.
const char *find_in(vorn_http_cookie *list, const char *key) {
  for (; list != nullptr; list = list->next)
    if (word_equal_nonnull(list->key, key)) return list->value;
  return nullptr;
}
}  // namespace

const char *vorn_http_data_processor_oline::find_received_cookie(const char *key) {
  return find_in(received_cookies, key);
}

const char *vorn_http_data_processor_oline::find_cookie_to_send(const char *key) {
  return find_in(cookies_to_send, key);
}

void vorn_http_data_processor_oline::remove_received_cookie(const char *key) {
  // Walking the link that points at each cookie lets the head be unlinked like any other cookie,
  // with no special case. Only the first match is removed, and store_cookie keeps it the only one.
  for (vorn_http_cookie **link = &received_cookies; *link != nullptr; link = &(*link)->next) {
    if (word_equal_nonnull((*link)->key, key)) {
      vorn_http_cookie *gone = *link;
      *link = gone->next;
      delete gone;
      return;
    }
  }
}

// Splits the header on blanks and semicolons into name=value items. The first '=' ends the name
// and any later '=' stays in the value. With prefix "pfx_", the header "pfx_a=1; other=2;
// pfx_b=x=y" stores a as "1" and b as "x=y", skips other and returns 2. The count includes updates
// of keys already stored.
int vorn_http_data_processor_oline::parse_cookie_header(const char *value) {
  if (value == nullptr || value[0] == '\0') return 0;
  size_t prefix_length = std::strlen(cookie_prefix);
  int count = 0;
  const char *p = value;
  while (*p != '\0') {
    bounded_text name;
    bounded_text cookie_value;
    bool in_value = false;
    for (; *p != '\0' && *p != ' ' && *p != ';'; ++p) {
      if (!in_value && *p == '=')
        in_value = true;
      else
        (in_value ? cookie_value : name).append_char(*p);
    }
    while (*p == ' ' || *p == ';') ++p;
    // A name without the prefix, compared ignoring case, is skipped and not counted. With an empty
    // prefix every name is taken whole.
    if (prefix_length > 0 && !http_text::starts_with_nocase(name.c_str(), cookie_prefix)) continue;
    const char *key = name.c_str() + prefix_length;
    // The limit is checked only for a new key, so keys already stored are still updated when the
    // list is full. The first new key past 64 ends the whole parse, and the count so far is
    // returned.
    if (find_received_cookie(key) == nullptr) {
      int stored = 0;
      for (vorn_http_cookie *c = received_cookies; c != nullptr; c = c->next) ++stored;
      if (stored >= received_cookie_limit) {
        debug_message(
            "Warning in vorn_http_data_processor_oline::parse_cookie_header(), too many cookies, "
            "the rest are dropped.",
            64, module_http);
        return count;
      }
    }
    add_received_cookie(key, cookie_value.c_str());
    ++count;
  }
  return count;
}

void vorn_http_data_processor_oline::write_cookie_lines(bounded_text &text) {
  for (vorn_http_cookie *c = cookies_to_send; c != nullptr; c = c->next) {
    bounded_text cookie_line;
    char age[32];
    // Every cookie gets a Max-Age, "Path=/" and HttpOnly; Secure is added only when the cookie's
    // flag is set.
    std::snprintf(age, sizeof age, " Max-Age=%d;", c->max_age);
    cookie_line.append("Set-Cookie: ");
    cookie_line.append(cookie_prefix);
    cookie_line.append(c->key);
    cookie_line.append("=");
    cookie_line.append(c->value);
    cookie_line.append("; Domain=");
    cookie_line.append(c->domain);
    cookie_line.append("; Path=/;");
    cookie_line.append(age);
    cookie_line.append(" HttpOnly");
    if (c->secure) cookie_line.append("; Secure");
    cookie_line.append("\r\n");
    text.append(cookie_line.c_str());
  }
}

void vorn_http_data_processor_oline::connection_closed() {
  if (failed) return;
  // When a chunked body has been sent in full, the zero-size chunk line is queued.
  if (tx_body_remaining == 0 && tx_chunked) tx_queue.put_text("0\r\n");
  // A CR waits for the next byte to tell whether it ends a line; the close
  // says no LF follows, so the head ended in a bare CR and cannot be read.
  if (client_mode && !in_body && previous_byte == '\r') {
    previous_byte = 0;
    line_complete = 1;
    line_fault = line_fault_bare_cr;
    header_line_complete(0);
    return;
  }
  // Only a body that runs until the close is complete now; a counted or
  // chunked body cut short by the close is not. On a client an empty body is
  // a body too: a server may close right after the header section.
  if (in_body && (body_received >= 1 || client_mode) && content_length < 0 && !rx_chunked) {
    in_body = 0;
    if (message_complete != nullptr) message_complete(this, user_data);
    in_header_section = 0;
  }
}

// The owner's callback runs first, and the close flags are then cleared so that no later send or
// receive asks for a close again.
void vorn_http_data_processor_oline::close_connection_now() {
  if (close_connection != nullptr) close_connection(this, user_data);
  close_after_send = 0;
  close_after_receive = 0;
  close_requested = 0;
  in_header_section = 0;
}

// Clears what was received for a message, together with the line count, so the next header section
// is read from its first line.
void vorn_http_data_processor_oline::reset_message_fields() {
  reset_received_fields();
  line_count = 0;
  in_header_section = 0;
}
