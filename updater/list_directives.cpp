/*
 * Picks "#mirror <url>" lines out of the list's lines and turns them into at most maximum_mirrors
 * distinct update sources. Every line refused (too long, no URL, unparsable, over the limit) adds
 * a message to `refused`, for the caller to report.
 */
#include "updater/list_directives.h"

#include <cstring>

namespace {

const char mirror_word[] = "#mirror";
constexpr std::size_t mirror_word_length = sizeof mirror_word - 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line's text after its word, without the blanks around it.
std::string argument_of(const std::string &line, std::size_t word_length) {
  std::size_t start = word_length;
  while (start < line.size() && is_blank(line[start])) ++start;
  std::size_t end = line.size();
  while (end > start && is_blank(line[end - 1])) --end;
  return line.substr(start, end - start);
}

// Shown in the log: a line as long as the limit, no longer.
std::string shown(const std::string &text) {
  constexpr std::size_t most = 200;
  // A text longer than 200 characters is cut to its first 200, followed by "...".
  return text.size() <= most ? text : text.substr(0, most) + "...";
}

}  // namespace

bool is_list_directive(const char *line, std::size_t length) {
  if (length < mirror_word_length || std::memcmp(line, mirror_word, mirror_word_length) != 0)
    return false;
  // The word must be followed by the line's end or a blank, so "#mirrors x" is not a directive.
  return length == mirror_word_length || is_blank(line[mirror_word_length]);
}

list_directives read_list_directives(const std::vector<std::string> &lines, bool overflowed) {
  list_directives out;
  for (const std::string &line : lines) {
    if (!is_list_directive(line.data(), line.size())) continue;
    // Length is checked before parsing, so an overlong line is refused whatever it holds.
    if (line.size() > list_directive_limits::maximum_line) {
      out.refused.push_back("Mirror line refused: longer than " +
                            std::to_string(list_directive_limits::maximum_line) + " characters.");
      continue;
    }
    const std::string url = argument_of(line, mirror_word_length);
    update_source source;
    std::string why;
    if (url.empty()) {
      out.refused.push_back("Mirror line refused: it names no URL.");
      continue;
    }
    if (!parse_update_source(url, &source, &why)) {
      out.refused.push_back("Mirror '" + shown(url) + "' refused: " + why + ".");
      continue;
    }
    bool repeated = false;
    // Repeats are compared by url() and skipped silently, before the count check, so a repeat
    // never uses up the limit.
    for (const update_source &known : out.mirrors) repeated |= known.url() == source.url();
    if (repeated) continue;
    // Once the limit is reached, each further distinct mirror gets its own refusal.
    if (out.mirrors.size() == list_directive_limits::maximum_mirrors) {
      out.refused.push_back("Mirror '" + shown(url) + "' refused: the list names more than " +
                            std::to_string(list_directive_limits::maximum_mirrors) + " mirrors.");
      continue;
    }
    out.mirrors.push_back(source);
  }
  // The overflow note comes last, after every message for the lines that were read.
  if (overflowed)
    out.refused.push_back("The update list holds more than " +
                          std::to_string(list_directive_limits::maximum_lines) +
                          " mirror lines; the rest were not read.");
  return out;
}
