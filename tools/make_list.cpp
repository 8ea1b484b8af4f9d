// virelan-make-list: publishes a directory as an update list.
//
//   virelan-make-list DIR [--out FILE] [--sign SECRET_KEY] [--mirror URL]...
//   virelan-make-list --resign DIR --sign SECRET_KEY [--out FILE]
//
// Lists every regular file below DIR (symbolic links to regular files
// included; the list itself and hidden temporary files of this tool left out)
// as one line "digest size name": the SHA-256 of the file in lower-case hex,
// its size in bytes and its path relative to DIR. Lines are ordered by
// descending byte-wise name, so that the newest build of each kind comes first
// when builds are named by version. The text is gzip-compressed and written
// atomically (a temporary file beside FILE, flushed, then renamed). FILE
// defaults to DIR/manifest_linux32_executables.txt.gz.
//
// --sign signs the list with a minisign secret key. A key protected by a
// password asks for it on the terminal (without echo), or reads one line of
// standard input when that is not a terminal, as minisign does. FILE.minisig is written beside
// FILE, atomically and after the list, in minisign's format (prehashed Ed25519, trusted comment
// "timestamp:<now>\tfile:<FILE's name>\thashed", as "minisign -S" writes it).
// The key is read and checked before anything is written, so a bad key never
// publishes a new list beside an old signature. FILE.minisig is never listed.
//
// --mirror URL names another source of the listed files: a "#mirror URL"
// line opens the list, a comment to a launcher that does not know it, and a
// launcher with update keys asks that folder when its own sources fail a
// file. It counts only in a signed list (a warning without --sign); a URL the
// launcher would refuse is refused here (status 1).
//
// --resign signs the list already in FILE again, with the same trusted
// comment form and the time of now, and leaves the list's bytes and the files
// below DIR alone: a daily job keeps a published list's signature younger than
// the launcher's freshness limit (VIRELAN_LIST_MAX_AGE_DAYS). It needs --sign,
// and refuses (status 1) when FILE is not there.
//
// Refused, with a message naming the file and status 1: names the launcher
// would refuse, could not request or could not read back (a ".." component,
// "%", "?" or "#", a line feed or carriage return, a leading blank or tab,
// nothing but separators, the names of the launcher's own files) and files
// larger than the list's 32-bit size field.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/atomic_file.h"
#include "support/text_utilities.h"
#include "updater/file_manifest.h"
#include "updater/list_directives.h"
#include "updater/minisign.h"
#include "updater/update_layout.h"
#include "updater/update_source.h"

namespace {

// The list the launcher fetches.
const char *const default_list_name = update_list_name;
const char temporary_prefix[] = ".virelan-make-list.";

struct listed_file {
  std::string name;  // relative to the root
  std::string digest;
  long long size;
};

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: virelan-make-list DIR [--out FILE] [--sign SECRET_KEY] [--mirror URL]...\n"
               "       virelan-make-list --resign DIR --sign SECRET_KEY [--out FILE]\n"
               "Writes the gzip-compressed update list of every file below DIR\n"
               "(default FILE: DIR/%s).\n"
               "--sign: sign it with a minisign secret key (FILE.minisig beside it); the\n"
               "password of a protected key is asked on the terminal, or read as one line\n"
               "of standard input.\n"
               "--resign: sign the list already in FILE again, with the time of now, without\n"
               "listing DIR or changing the list.\n"
               "--mirror URL (up to %zu times): name another source of the listed files in the\n"
               "list (an http:// or https:// folder with the same files); a launcher takes\n"
               "mirrors from a signed list only.\n",
               default_list_name, list_directive_limits::maximum_mirrors);
}

bool sha256_of(const std::string &path, std::string *hex, long long *size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  static char buffer[1 << 16];
  long long total = 0;
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += n;
    ok = EVP_DigestUpdate(context, buffer, static_cast<size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  ::close(fd);
  if (!ok) return false;
  hex->assign(2 * length, '\0');
  write_lower_hex(digest, length, &(*hex)[0]);
  *size = total;
  return true;
}

// Why the launcher could not use `name`, or null when it can.
const char *name_problem(const std::string &name) {
  if (const char *refusal = ketu_name_refusal(name.data(), name.size())) return refusal;
  // The launcher's manifest line: a SHA-256 in hex, a blank, the size in at
  // least ten characters (ten at most: files stop below 2 GiB), a blank, the name.
  if (name.size() + 64 + 12 > static_cast<size_t>(ketu_manifest_line_limit))
    return "longer than the launcher's manifest can hold with its digest";
  // The launcher sends these unescaped in its request path, where a server
  // reads them as an escape, a query or a fragment and answers for another file.
  if (name.find_first_of("%?#") != std::string::npos) return "a \"%\", \"?\" or \"#\"";
  if (name.find_first_of("\n\r") != std::string::npos) return "a line feed or carriage return";
  if (name[0] == ' ' || name[0] == '\t') return "a leading blank or tab";
  return nullptr;
}

bool walk(const std::string &root, const std::string &relative,
          const std::vector<std::string> &skip, std::vector<listed_file> *files) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "virelan-make-list: cannot read directory '%s': %s\n", directory.c_str(),
                 std::strerror(errno));
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent *e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string &entry : names) {
    const std::string name = relative.empty() ? entry : relative + "/" + entry;
    const std::string path = root + "/" + name;
    if (std::find(skip.begin(), skip.end(), path) != skip.end() ||
        entry.compare(0, sizeof temporary_prefix - 1, temporary_prefix) == 0)
      continue;
    struct stat link_info, info;
    if (lstat(path.c_str(), &link_info) != 0 || stat(path.c_str(), &info) != 0) {
      std::fprintf(stderr, "virelan-make-list: cannot examine '%s': %s\n", path.c_str(),
                   std::strerror(errno));
      ok = false;
      continue;
    }
    // Directories are entered; linked directories are not (no loops).
    if (S_ISDIR(link_info.st_mode)) {
      ok = walk(root, name, skip, files) && ok;
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (const char *problem = name_problem(name)) {
      std::fprintf(stderr, "virelan-make-list: refusing '%s': the name has %s\n", name.c_str(),
                   problem);
      ok = false;
      continue;
    }
    if (info.st_size > INT32_MAX) {
      std::fprintf(stderr,
                   "virelan-make-list: refusing '%s': %lld bytes is more than the list's size "
                   "field holds (%d)\n",
                   name.c_str(), static_cast<long long>(info.st_size), INT32_MAX);
      ok = false;
      continue;
    }
    listed_file file{name, "", 0};
    if (!sha256_of(path, &file.digest, &file.size)) {
      std::fprintf(stderr, "virelan-make-list: cannot read '%s': %s\n", path.c_str(),
                   std::strerror(errno));
      ok = false;
      continue;
    }
    if (file.size > INT32_MAX) {
      std::fprintf(stderr,
                   "virelan-make-list: refusing '%s': %lld bytes is more than the list's size "
                   "field holds (%d)\n",
                   name.c_str(), file.size, INT32_MAX);
      ok = false;
      continue;
    }
    files->push_back(file);
  }
  return ok;
}

// Begins a new version of `path` through a temporary file beside it (a hidden
// name this tool never lists); false after a message.
bool begin_file(vorn_atomic_file &file, const std::string &path) {
  const std::string temporary = std::string(temporary_prefix) + "XXXXXX";
  // Served to everyone.
  if (file.begin(path.c_str(), 0644, temporary.c_str())) return true;
  std::string directory = ".";
  std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos) directory = slash == 0 ? "/" : path.substr(0, slash);
  std::fprintf(stderr, "virelan-make-list: cannot create a file in '%s': %s\n", directory.c_str(),
               std::strerror(errno));
  return false;
}

// Reads the whole file behind `fd` from its start.
bool read_back(int fd, std::string *bytes) {
  bytes->clear();
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Writes the list atomically; `written` receives its compressed bytes as they
// went to disk (what a signature covers).
// nginx's ETag of a static file is its modification time in seconds and its
// size: a list that replaced one of the same size within the same second
// would keep the old list's ETag and Last-Modified, and launchers that kept
// the old list would be told it had not changed. The new list (still the
// temporary `fd`) is then dated a second after the old one.
void keep_validators_apart(const std::string &out, int fd) {
  struct stat old_list;
  struct stat new_list;
  if (stat(out.c_str(), &old_list) != 0 || fstat(fd, &new_list) != 0) return;
  if (new_list.st_size != old_list.st_size || new_list.st_mtime > old_list.st_mtime) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {old_list.st_mtime + 1, 0}};
  if (futimens(fd, times) != 0)
    std::fprintf(stderr,
                 "virelan-make-list: warning: cannot date '%s' apart from the list it replaces: "
                 "%s\n",
                 out.c_str(), std::strerror(errno));
}

// Writes `header` (directive lines) and a line per file, compressed; the
// bytes written in `written`, which the signature covers.
bool write_list(const std::string &out, const std::string &header,
                const std::vector<listed_file> &files, std::string *written) {
  vorn_atomic_file file;
  if (!begin_file(file, out)) return false;
  // zlib writes through a descriptor of its own, which gzclose() closes.
  int gz_fd = dup(file.descriptor());
  gzFile gz = gz_fd >= 0 ? gzdopen(gz_fd, "wb9") : nullptr;
  if (gz == nullptr && gz_fd >= 0) ::close(gz_fd);
  bool ok = gz != nullptr &&
            (header.empty() || gzwrite(gz, header.data(), static_cast<unsigned>(header.size())) ==
                                   static_cast<int>(header.size()));
  if (ok) {
    std::string text;
    for (const listed_file &f : files) {
      char size[32];
      std::snprintf(size, sizeof size, " %lld ", f.size);
      text = f.digest + size + f.name + "\n";
      if (gzwrite(gz, text.data(), static_cast<unsigned>(text.size())) !=
          static_cast<int>(text.size())) {
        ok = false;
        break;
      }
    }
  }
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  if (ok && !read_back(file.descriptor(), written)) ok = false;
  if (ok) keep_validators_apart(out, file.descriptor());
  if (ok && !file.commit()) ok = false;
  if (!ok) {
    std::fprintf(stderr, "virelan-make-list: cannot write '%s': %s\n", out.c_str(),
                 std::strerror(errno));
    file.abandon();
  }
  return ok;
}

// The password of a protected key: asked on the terminal without echo, or
// one line of standard input when that is not a terminal. false on end of
// input or a password over the limit.
bool read_password(const std::string &key_path, std::string *password) {
  // minisign's own bound on a password line.
  constexpr size_t password_limit = 1024;
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool echo_off = false;
  if (terminal) {
    std::fprintf(stderr, "Password for %s: ", key_path.c_str());
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  password->clear();
  bool ended = false;
  bool too_long = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = password->empty();
      break;
    }
    if (c == '\n') break;
    if (password->size() < password_limit)
      password->push_back(c);
    else
      too_long = true;
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (terminal) std::fputc('\n', stderr);
  if (too_long) {
    std::fprintf(stderr, "virelan-make-list: a password is at most %zu characters\n",
                 password_limit);
    OPENSSL_cleanse(&(*password)[0], password->size());
    password->clear();
    return false;
  }
  return !ended;
}

// Reads and checks the secret key; false after a message.
bool load_secret_key(const std::string &path, minisign::secret_key *key) {
  // A key file is a few hundred bytes.
  constexpr size_t secret_key_file_limit = 4096;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  bool ok = fd >= 0 && read_back(fd, &text);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "virelan-make-list: cannot read the secret key '%s': %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (text.size() > secret_key_file_limit) {
    std::fprintf(stderr, "virelan-make-list: '%s' is not a minisign secret key (over %zu bytes)\n",
                 path.c_str(), secret_key_file_limit);
    return false;
  }
  std::string why;
  std::string password;
  const bool protected_key = minisign::secret_key_needs_password(text.data(), text.size());
  if (protected_key && !read_password(path, &password)) {
    std::fprintf(stderr, "virelan-make-list: no password for the secret key '%s'\n", path.c_str());
    return false;
  }
  ok = minisign::parse_secret_key(text.data(), text.size(), key, &why,
                                  protected_key ? password.c_str() : nullptr);
  OPENSSL_cleanse(&password[0], password.size());
  OPENSSL_cleanse(&text[0], text.size());
  if (!ok) {
    std::fprintf(stderr, "virelan-make-list: cannot sign with '%s': %s\n", path.c_str(),
                 why.c_str());
    return false;
  }
  return true;
}

// Writes out + ".minisig" atomically over `list` (the list's bytes).
bool write_signature(const std::string &out, const std::string &list,
                     const minisign::secret_key &key) {
  std::string base = out.substr(out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1);
  const std::string comment =
      "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\tfile:" + base +
      "\thashed";
  const std::string text = minisign::sign(key, list.data(), list.size(), true,
                                          "signature from virelan-make-list", comment);
  const std::string path = out + ".minisig";
  if (text.empty()) {
    std::fprintf(stderr, "virelan-make-list: cannot sign '%s' (a line feed in its name?)\n",
                 out.c_str());
    return false;
  }
  vorn_atomic_file file;
  if (!begin_file(file, path)) return false;
  file.write(text.data(), text.size());
  if (!file.commit()) {
    std::fprintf(stderr, "virelan-make-list: cannot write '%s': %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// The bytes of the published list `out`, for --resign; false after a message.
bool read_published_list(const std::string &out, std::string *bytes) {
  int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "virelan-make-list: no list to sign again at '%s': %s\n", out.c_str(),
                 fd < 0 ? std::strerror(error) : "not a regular file");
    return false;
  }
  const bool ok = read_back(fd, bytes);
  const int error = errno;
  ::close(fd);
  if (!ok)
    std::fprintf(stderr, "virelan-make-list: cannot read '%s': %s\n", out.c_str(),
                 std::strerror(error));
  return ok;
}

// What the command line asks.
struct options {
  std::string root;
  std::string out;
  std::string secret_key_path;
  bool resign = false;
  std::vector<std::string> mirrors;  // "#mirror" lines, in the order given
};

// The value of "--name VALUE" or "--name=VALUE" at argv[*i] (moving *i past
// it); false when argv[*i] is not that option or has no value.
bool option_value(const char *name, int argc, char **argv, int *i, std::string *value) {
  const std::string arg = argv[*i];
  const std::string equals = std::string(name) + "=";
  if (arg == name && *i + 1 < argc) {
    *value = argv[++*i];
    return true;
  }
  if (arg.compare(0, equals.size(), equals) == 0 && arg.size() > equals.size()) {
    *value = arg.substr(equals.size());
    return true;
  }
  return false;
}

// -1: the options are read into `o`; otherwise the status to end with (0
// after --help, 2 after a usage error, both told).
int read_options(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (option_value("--out", argc, argv, &i, &value)) {
      o->out = value;
    } else if (option_value("--sign", argc, argv, &i, &value)) {
      o->secret_key_path = value;
    } else if (option_value("--mirror", argc, argv, &i, &value)) {
      o->mirrors.push_back(value);
    } else if (o->root.empty() && !o->resign && option_value("--resign", argc, argv, &i, &value)) {
      o->resign = true;
      o->root = value;
    } else if (!arg.empty() && arg[0] != '-' && o->root.empty()) {
      o->root = arg;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (o->root.empty() || (o->resign && !o->mirrors.empty())) {
    usage(stderr);
    return 2;
  }
  while (o->root.size() > 1 && o->root.back() == '/') o->root.pop_back();
  if (o->out.empty()) o->out = o->root + "/" + default_list_name;
  return -1;
}

// The "#mirror" lines of `urls`, each read as the launcher reads it; false
// (told) at the first it would refuse.
bool mirror_lines(const std::vector<std::string> &urls, std::string *lines) {
  if (urls.size() > list_directive_limits::maximum_mirrors) {
    std::fprintf(stderr, "virelan-make-list: more than %zu mirrors\n",
                 list_directive_limits::maximum_mirrors);
    return false;
  }
  for (const std::string &url : urls) {
    update_source source;
    std::string why;
    if (!parse_update_source(url, &source, &why)) {
      std::fprintf(stderr, "virelan-make-list: mirror '%s' refused: %s\n", url.c_str(),
                   why.c_str());
      return false;
    }
    lines->append("#mirror " + source.url() + "\n");
  }
  return true;
}

// The secret key of --sign, read and checked; false (told) when it cannot
// sign or lies below the published directory, where it would be listed and
// served.
bool load_signing_key(const options &o, const char *resolved_root, minisign::secret_key *key) {
  char resolved_key[PATH_MAX];
  const std::string prefix = std::string(resolved_root) + "/";
  if (realpath(o.secret_key_path.c_str(), resolved_key) != nullptr &&
      std::string(resolved_key).compare(0, prefix.size(), prefix) == 0) {
    std::fprintf(stderr,
                 "virelan-make-list: refusing to publish '%s': the secret key '%s' is inside it\n",
                 o.root.c_str(), o.secret_key_path.c_str());
    return false;
  }
  return load_secret_key(o.secret_key_path, key);
}

// --resign: the published list's signature made again.
int resign_list(const options &o, const minisign::secret_key &key, const std::string &published) {
  if (!write_signature(o.out, published, key)) return 1;
  std::printf("signed %s again with key %s in %s.minisig\n", o.out.c_str(),
              minisign::key_id_text(key.id).c_str(), o.out.c_str());
  return 0;
}

// Lists the directory and writes the list, then its signature.
int publish_list(const options &o, const char *resolved_root, const minisign::secret_key *key) {
  std::string header;
  if (!mirror_lines(o.mirrors, &header)) return 1;
  if (!o.mirrors.empty() && key == nullptr)
    std::fprintf(stderr,
                 "virelan-make-list: warning: a launcher uses mirror lines only from a signed "
                 "list (--sign)\n");
  // The list and its signature are never listed, wherever they are written.
  std::vector<std::string> skip;
  for (const std::string &path : {o.out, o.out + ".minisig"}) {
    char resolved[PATH_MAX];
    skip.push_back(realpath(path.c_str(), resolved) != nullptr ? resolved : path);
  }
  std::vector<listed_file> files;
  if (!walk(resolved_root, "", skip, &files)) return 1;
  std::sort(files.begin(), files.end(), [](const listed_file &a, const listed_file &b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) > 0;
  });
  std::string written;
  if (!write_list(o.out, header, files, &written)) return 1;
  long long bytes = 0;
  for (const listed_file &f : files) bytes += f.size;
  std::printf("%zu files, %lld bytes listed in %s\n", files.size(), bytes, o.out.c_str());
  if (key == nullptr) return 0;
  if (!write_signature(o.out, written, *key)) return 1;
  std::printf("signed with key %s in %s.minisig\n", minisign::key_id_text(key->id).c_str(),
              o.out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  const int status = read_options(argc, argv, &o);
  if (status >= 0) return status;
  char resolved_root[PATH_MAX];
  if (realpath(o.root.c_str(), resolved_root) == nullptr) {
    std::fprintf(stderr, "virelan-make-list: no directory '%s': %s\n", o.root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::string published;
  if (o.resign) {
    if (o.secret_key_path.empty()) {
      std::fprintf(stderr,
                   "virelan-make-list: --resign needs the secret key to sign with (--sign "
                   "SECRET_KEY)\n");
      return 1;
    }
    if (!read_published_list(o.out, &published)) return 1;
  }
  // The key is read before anything is written: a bad key never publishes a
  // new list beside an old signature.
  minisign::secret_key key;
  const bool signing = !o.secret_key_path.empty();
  if (signing && !load_signing_key(o, resolved_root, &key)) return 1;
  if (o.resign) return resign_list(o, key, published);
  return publish_list(o, resolved_root, signing ? &key : nullptr);
}
