#include "updater/file_manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "support/atomic_file.h"
#include "support/bounded_text.h"
#include "support/debug_log.h"
#include "support/file_info.h"
#include "support/line_reader.h"
#include "support/text_utilities.h"
#include "support/words.h"
#include "updater/update_layout.h"
#include "updater/updater_text.h"

namespace {

// One manifest line and its terminator.
constexpr int line_buffer = ketu_manifest_line_limit + 1;

int is_blank(char c) { return c == ' ' || c == '\t'; }
int is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
int is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

uint32_t entry_hash(const void *item) {
  return hash_string(static_cast<const ketu_file_entry *>(item)->name);
}
uint32_t key_hash(const void *key) { return hash_string(static_cast<const char *>(key)); }
int entry_matches(const void *item, const void *key) {
  const char *name = static_cast<const ketu_file_entry *>(item)->name;
  return name != nullptr && std::strcmp(name, static_cast<const char *>(key)) == 0;
}

void syntax_error(const char *source, const char *reason, const char *line) {
  bounded_text message;
  message.append("Syntax error in ");
  message.append(source);
  message.append(reason);
  debug_message(message.c_str(), 16, module_updater);
  debug_message(line, 16, module_updater);
}

// Non-ASCII characters whose canonical decomposition folds to plain ASCII
// (the Kelvin sign to "k", the "st" ligature to "st"): on a case-folding file
// system (vfat, an ext4 directory with casefolding on) they name the same file
// as the ASCII text, so the updater's own names are compared after folding.
constexpr struct {
  const char *utf8;
  const char *folded;
} ascii_folds[] = {
    {"\xc3\x9f", "ss"},      {"\xc5\xbf", "s"},       {"\xcd\xbe", ";"},
    {"\xe1\xba\x9e", "ss"},  {"\xe1\xbf\xaf", "`"},   {"\xe2\x84\xaa", "k"},
    {"\xef\xac\x80", "ff"},  {"\xef\xac\x81", "fi"},  {"\xef\xac\x82", "fl"},
    {"\xef\xac\x83", "ffi"}, {"\xef\xac\x84", "ffl"}, {"\xef\xac\x85", "st"},
    {"\xef\xac\x86", "st"},
};

// Longer than any of the updater's own names: a longer folded text is none.
constexpr size_t own_name_fold_limit = 32;

// 1 when the `length` bytes at `text` name one of updater_own_names, in this
// spelling or one a case-folding file system takes for it.
bool is_updater_own_name(const char *text, size_t length) {
  char folded[own_name_fold_limit + 1];
  size_t used = 0;
  for (size_t i = 0; i < length;) {
    const char *piece = nullptr;
    size_t consumed = 1;
    for (const auto &fold : ascii_folds) {
      const size_t n = std::strlen(fold.utf8);
      if (n <= length - i && std::memcmp(text + i, fold.utf8, n) == 0) {
        piece = fold.folded;
        consumed = n;
        break;
      }
    }
    char single[2] = {text[i], '\0'};
    if (single[0] >= 'A' && single[0] <= 'Z') single[0] = static_cast<char>(single[0] - 'A' + 'a');
    if (piece == nullptr) piece = single;
    const size_t n = std::strlen(piece);
    if (used + n > own_name_fold_limit) return false;
    std::memcpy(folded + used, piece, n);
    used += n;
    i += consumed;
  }
  for (const char *own : updater_own_names)
    if (used == std::strlen(own) && std::memcmp(folded, own, used) == 0) return true;
  return false;
}

}  // namespace

ketu_file_entry::~ketu_file_entry() {
  std::free(name);
  std::free(hash);
}

ketu_file_entry *ketu_file_entry::create(const char *name_text, const char *hash_text,
                                         int32_t size_value) {
  ketu_file_entry *entry = new (std::nothrow) ketu_file_entry;
  if (entry == nullptr) return nullptr;
  entry->name = copy_text(name_text);
  entry->hash = copy_text(hash_text);
  entry->size = size_value;
  if ((name_text != nullptr && entry->name == nullptr) ||
      (hash_text != nullptr && entry->hash == nullptr)) {
    delete entry;
    return nullptr;
  }
  return entry;
}

void ketu_free_entry_list(ketu_file_entry *head) {
  while (head != nullptr) {
    ketu_file_entry *next = head->next;
    delete head;
    head = next;
  }
}

const char *ketu_name_refusal(const char *name, size_t length) {
  if (name == nullptr) return "no name";
  if (std::memchr(name, '\0', length) != nullptr) return "a NUL byte inside the name";
  if (std::memchr(name, '\\', length) != nullptr) return "a backslash in the name";
  if (length > static_cast<size_t>(ketu_manifest_name_limit))
    return "longer than the manifest can hold";
  const char *p = name;
  const char *end = name + length;
  while (p < end && *p == '/') ++p;
  if (p == end) return "an empty name";
  const char *first_stop = nullptr;
  for (const char *start = p;;) {
    const char *stop = static_cast<const char *>(std::memchr(start, '/', end - start));
    if (stop == nullptr) stop = end;
    if (first_stop == nullptr) first_stop = stop;
    const size_t part = static_cast<size_t>(stop - start);
    // ".." climbs out of the executables directory; "." and empty components
    // name nothing that the name without them does not, and would give one
    // file two names (or slip the updater's own files past the check below).
    if (part == 0) return "an empty component";
    if (part == 2 && start[0] == '.' && start[1] == '.') return "a \"..\" component";
    if (part == 1 && start[0] == '.') return "a \".\" component";
    if (stop == end) break;
    start = stop + 1;
  }
  // With every component checked, the first one is the name's only spelling
  // of its top folder or file. Below one of the updater's own names the entry
  // would make a folder where the updater writes that file, which then fails
  // on every start until the player removes it.
  if (is_updater_own_name(p, static_cast<size_t>(first_stop - p)))
    return first_stop == end ? "one of the updater's own files"
                             : "below one of the updater's own files";
  return nullptr;
}

int ketu_is_safe_name(const char *name) {
  return name != nullptr && ketu_name_refusal(name, std::strlen(name)) == nullptr;
}

int ketu_line_fits_manifest(size_t hash_length, int32_t size, size_t name_length) {
  // The line as save_file() formats it, without its line feed.
  char size_text[16];
  const int size_length =
      std::snprintf(size_text, sizeof size_text, " %10d ", static_cast<int>(size));
  const size_t line = hash_length + static_cast<size_t>(size_length) + name_length;
  return line <= static_cast<size_t>(ketu_manifest_line_limit);
}

int ketu_entry_fits_manifest(const ketu_file_entry *entry) {
  if (entry == nullptr || entry->name == nullptr) return 0;
  return ketu_line_fits_manifest(entry->hash != nullptr ? std::strlen(entry->hash) : 0, entry->size,
                                 std::strlen(entry->name));
}

int parse_manifest_fields(const char *source, const char *line, manifest_line_fields *out) {
  *out = manifest_line_fields{};
  if (line == nullptr) return 2;
  const char *p = line;
  while (is_blank(*p)) ++p;
  if (*p == '#' || *p == '\0') return 2;
  // Only spaces and tabs before the end make a blank line; a line feed here
  // starts no digest either.
  for (int i = 0; i < 10; ++i) {
    if (!is_lower_hex(p[i])) {
      syntax_error(source, " - bad or missing hash field for line:", line);
      return 0;
    }
  }
  const char *digest_end = p + 10;
  while (*digest_end != '\0' && !is_separator(*digest_end)) ++digest_end;

  const char *size_field = next_arg(p);
  int size_value = 0;
  if (size_field == nullptr || !parse_integer(size_field, &size_value)) {
    syntax_error(source, " - bad or missing file size for line:", line);
    return 0;
  }
  const char *name = next_arg(size_field);
  if (name == nullptr) {
    syntax_error(source, " - missing file name for line:", line);
    return 0;
  }
  out->digest = p;
  // A digest is kept to the 5999 characters of a text the launcher assembles.
  const long digest_length = digest_end - p;
  out->digest_length = static_cast<int>(
      digest_length < bounded_text::capacity - 1 ? digest_length : bounded_text::capacity - 1);
  out->size = size_value;
  out->name = name;
  return 1;
}

int parse_manifest_line(const char *source, const char *line, ketu_file_entry **out) {
  *out = nullptr;
  manifest_line_fields fields;
  const int read = parse_manifest_fields(source, line, &fields);
  if (read != 1) return read == 2 ? 1 : 0;
  char *digest = copy_text_length(fields.digest, fields.digest_length);
  if (digest == nullptr) return 0;
  *out = ketu_file_entry::create(fields.name, nullptr, fields.size);
  if (*out == nullptr) {
    std::free(digest);
    return 0;
  }
  (*out)->hash = digest;
  return 1;
}

int ketu_load_name_list(const char *path, ketu_file_entry **head) {
  std::FILE *file = vorn_fopen_regular_for_reading(path);
  if (file == nullptr) return -1;
  ketu_file_entry **tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  char line[line_buffer];
  int count = 0;
  while (fget_line(file, line, sizeof line) > 0) {
    const char *p = line;
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '#') continue;
    ketu_file_entry *entry = ketu_file_entry::create(p, nullptr, 0);
    if (entry == nullptr) continue;
    *tail = entry;
    tail = &entry->next;
    ++count;
  }
  std::fclose(file);
  return count;
}

ketu_file_manifest::ketu_file_manifest() : index(entry_hash, key_hash, entry_matches) {}

ketu_file_manifest::~ketu_file_manifest() { clear(); }

void ketu_file_manifest::clear() {
  index.clear();
  ketu_free_entry_list(head);
  head = nullptr;
}

int ketu_file_manifest::load_file(const char *path) {
  clear();
  std::FILE *file = vorn_fopen_regular_for_reading(path);
  if (file == nullptr) return -1;
  ketu_file_entry **tail = &head;
  char line[line_buffer];
  int count = 0;
  while (fget_line(file, line, sizeof line) > 0) {
    ketu_file_entry *entry = nullptr;
    if (!parse_manifest_line("file manifest", line, &entry)) {
      std::fclose(file);
      return -1;
    }
    if (entry == nullptr) continue;
    *tail = entry;
    tail = &entry->next;
    index.add(entry);
    ++count;
  }
  std::fclose(file);
  return count;
}

ketu_file_entry *ketu_file_manifest::find_entry(const char *name) const {
  if (name == nullptr) return nullptr;
  return static_cast<ketu_file_entry *>(index.find(name));
}

void ketu_file_manifest::merge_entry(const ketu_file_entry *entry) {
  if (entry == nullptr || entry->name == nullptr) return;
  ketu_file_entry *known = find_entry(entry->name);
  if (known != nullptr) {
    char *hash = copy_text(entry->hash);
    if (entry->hash != nullptr && hash == nullptr) return;
    std::free(known->hash);
    known->hash = hash;
    known->size = entry->size;
    return;
  }
  ketu_file_entry *copy = ketu_file_entry::create(entry->name, entry->hash, entry->size);
  if (copy == nullptr) return;
  copy->next = head;
  head = copy;
  index.add(copy);
}

int ketu_file_manifest::prune_missing(const char *directory) {
  int kept = 0;
  for (ketu_file_entry **link = &head; *link != nullptr;) {
    ketu_file_entry *entry = *link;
    bounded_text path;
    updater_text::file_path(path, directory, entry->name);
    if (vorn_is_regular_file(path.c_str())) {
      ++kept;
      link = &entry->next;
    } else {
      *link = entry->next;
      index.remove(entry);
      delete entry;
    }
  }
  return kept;
}

int ketu_file_manifest::save_file(const char *path) {
  // Only this user's launchers read the file.
  vorn_atomic_file out;
  if (!out.begin(path, 0600)) {
    debug_message_about("Error in ketu_file_manifest::save_file() - unable to save file '", path,
                        "'.", 16, module_updater);
    return 0;
  }
  static const char header[] =
      "# This is an automatically generated file - do not modify\n"
      "# It contains a list of the files currently managed by the\n"
      "# updater.  Changing or deleting it may cause your next\n"
      "# update to download far more things than it needs.\n"
      "\n";
  out.write(header, sizeof header - 1);
  for (ketu_file_entry *entry = head; entry != nullptr; entry = entry->next) {
    const char *hash = entry->hash != nullptr ? entry->hash : "";
    size_t hash_length = std::strlen(hash);
    if (hash_length < 20) {
      char length_text[16];
      std::snprintf(length_text, sizeof length_text, "%d", static_cast<int>(hash_length));
      bounded_text message;
      message.append("Error in ketu_file_manifest::save_file(), file '");
      message.append(entry->name);
      message.append("' had short hash len of ");
      message.append(length_text);
      message.append(".\n");
      debug_message(message.c_str(), 32, module_updater);
    }
    char size_text[16];
    int size_length =
        std::snprintf(size_text, sizeof size_text, " %10d ", static_cast<int>(entry->size));
    out.write(hash, hash_length);
    out.write(size_text, static_cast<size_t>(size_length));
    out.write(entry->name, std::strlen(entry->name));
    out.write("\n", 1);
  }
  // A failed write is kept until the commit, which then removes what was
  // written and leaves the old manifest.
  if (!out.commit()) {
    debug_message_about("Error in ketu_file_manifest::save_file() - unable to save file '", path,
                        "'.", 16, module_updater);
    return 0;
  }
  return 1;
}
