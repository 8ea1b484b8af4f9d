/*
 * Reads and writes the launcher's small XML settings file in the configuration directory, which
 * records the launcher version that last wrote it and the beta-test flag.
 * load_system_config_file() opens the file only when it is a regular file, checks the XML header
 * on its first line, then walks the top-level tags, handing <launcher_config> to
 * read_launcher_config() and skipping the rest. When no version was read, or it differs from
 * launcher_version_text, the file is rewritten at once. Saves write a new file beside the old one
 * and commit it over it, and set_beta_test_enable() saves only on a change.
 */
#include "launcher/launcher_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_state.h"
#include "support/atomic_file.h"
#include "support/bounded_text.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/file_info.h"
#include "support/line_reader.h"
#include "support/words.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

// Atomic because the updater's worker reads it through get_beta_test_enable() while the GUI thread
// may toggle it.
std::atomic<int> beta_test_enable{0};

namespace {

// Heap copy of the version the file named; kept to the end of the process.
char *config_launcher_version = nullptr;

// Size of each stack buffer used for a tag name, a value or the header line.
constexpr int tag_size = 1000;

// Replaces any earlier copy; when malloc fails, the earlier copy is kept. On the first call,
// free() gets null, which does nothing.
void remember_version(const char *value) {
  const std::size_t n = std::strlen(value) + 1;
  char *copy = static_cast<char *>(std::malloc(n));
  if (copy == nullptr) return;
  std::memcpy(copy, value, n);
  std::free(config_launcher_version);
  config_launcher_version = copy;
}

// The children of <launcher_config>, until its closing tag.
void read_launcher_config(vorn_xml_reader &reader) {
  char tag[tag_size];
  // Only a result of 1 continues; any other result from read_tag ends this element's children.
  while (reader.read_tag(tag, sizeof tag) == 1) {
    if (word_equal_nonnull(tag, "launcher_version")) {
      char value[tag_size];
      if (reader.read_data(value, sizeof value)) remember_version(value);
    } else if (word_equal_nonnull(tag, "beta_test_enable")) {
      // The setting is stored only when read_data succeeds, so an unreadable value leaves it as it
      // was.
      int value = beta_test_enable.load();
      if (reader.read_data(&value)) beta_test_enable = value;
    } else {
      // An unknown child is skipped whole, so the next read_tag lands on its sibling.
      reader.skip_data();
    }
  }
}

// Both callers check that the configuration directory is non-null before calling this.
void config_file_path(bounded_text &path) {
  path.append(vorn_client_get_config_directory());
  path.append(config_file_suffix);
}

void report_unable_to_write(const char *path) {
  if (debug_level >= 1) {
    debug_log("Error in save_system_config_file(), unable to write to system config file '%s'.\n",
              path);
  }
}

// The XML text goes into the new version of the file; a refused write marks
// the writer failed, and the version is then never committed.
class atomic_xml_writer : public vorn_xml_writer {
 public:
  explicit atomic_xml_writer(vorn_atomic_file &file) : file_(file) {}
  int write_text(const char *text) override {
    const std::size_t length = std::strlen(text);
    return file_.write(text, length) ? static_cast<int>(length) : -1;
  }

 private:
  vorn_atomic_file &file_;
};

}  // namespace

// The first line is read separately and checked as the header, so the reader starts at the second
// line. line starts empty, so the check sees a terminated string even when fget_line reads
// nothing.
void read_system_config_stream(std::FILE *file) {
  char line[tag_size];
  line[0] = '\0';
  fget_line(file, line, sizeof line);
  vorn_xml_file_reader reader(file);
  if (!vorn_xml_reader::check_xml_header_string(line)) {
    if (debug_level >= 1)
      debug_log("Warning in load_system_config_file() - bad XML header, bailing.\n");
    return;
  }
  char tag[tag_size];
  while (reader.read_tag(tag, sizeof tag) == 1) {
    if (word_equal_nonnull(tag, "launcher_config")) {
      read_launcher_config(reader);
    } else {
      if (debug_level >= 1) debug_log("load_system_config_file() got unknown tag '%s'\n", tag);
      reader.skip_data();
    }
  }
}

void load_system_config_file() {
  if (vorn_client_get_config_directory() == nullptr) {
    if (debug_level >= 1) debug_log("Unable to load system config - no config file directory.\n");
    return;
  }
  bounded_text path;
  config_file_path(path);
  if (debug_level >= 3) {
    debug_log("load_system_config_file() - using core config file name '%s'.\n", path.c_str());
  }
  // A FIFO or device in its place would block start-up before the window.
  std::FILE *file = vorn_fopen_regular_for_reading(path.c_str());
  if (file == nullptr) {
    if (debug_level >= 1) {
      debug_log("Unable to load system config - cannot open config file '%s'.\n", path.c_str());
    }
  } else {
    read_system_config_stream(file);
    std::fclose(file);
  }
  // A missing file, or one written by another launcher version, fails this test and is rewritten
  // with the current version, so the next start finds a match and writes nothing.
  if (config_launcher_version != nullptr &&
      std::strcmp(config_launcher_version, launcher_version_text) == 0) {
    return;
  }
  save_system_config_file();
}

// Returns 1 when the new file was written completely and committed, and 0 otherwise.
int save_system_config_file() {
  const char *directory = vorn_client_get_config_directory();
  if (directory == nullptr) {
    if (debug_level >= 1) debug_log("Unable to save system config - no config file directory.\n");
    return 0;
  }
  bounded_text path;
  config_file_path(path);
  // The new file is written beside the old one and renamed over it only when
  // it is complete and on disk.
  vorn_atomic_file file;
  if (!file.begin(path.c_str(), 0644)) {  // as the file was always created
    if (debug_level >= 1) {
      debug_log("Unable to save system config - cannot open config file '%s'.\n", path.c_str());
    }
    return 0;
  }

  int written = 0;
  {
    atomic_xml_writer writer(file);
    if (writer.write_header() >= 0) {
      if (debug_level >= 3) debug_log("Saving system config to file '%s'.\n", path.c_str());
      writer.write_tag("launcher_config", 1);
      writer.write_tag("launcher_version", 0);
      writer.write_string(launcher_version_text);
      writer.end_tag(nullptr, 0);
      writer.write_tag("beta_test_enable", 0);
      // 16 bytes hold any int in decimal, sign included.
      char value[16];
      std::snprintf(value, sizeof value, "%d", beta_test_enable.load());
      writer.write_string(value);
      writer.end_tag(nullptr, 0);
      writer.end_tag(nullptr, 1);
      writer.write_newline();
      // failed is set by any write that atomic_xml_writer's write_text refused.
      written = !writer.failed;
    }
  }
  if (written && file.commit()) {
    // Flushes every open C stream, the debug log among them.
    std::fflush(nullptr);
    return 1;
  }
  // Discards the unfinished file, so the old one stays as it was.
  file.abandon();
  report_unable_to_write(path.c_str());
  return 0;
}

int get_beta_test_enable() { return beta_test_enable.load(); }

void set_beta_test_enable(int value) {
  // exchange returns the old value, so setting 1 when it is already 1 writes nothing.
  if (beta_test_enable.exchange(value) != value) save_system_config_file();
}

// Null when no version has been read.
const char *get_config_launcher_version() { return config_launcher_version; }

const char *get_launcher_version_text() { return launcher_version_text; }
