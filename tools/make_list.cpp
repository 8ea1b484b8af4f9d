// virelan-make-list: publishes a directory as an update list.
//
//   virelan-make-list DIR [--out FILE] [--sign SECRET_KEY]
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
#include "updater/minisign.h"
#include "updater/update_layout.h"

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
               "usage: virelan-make-list DIR [--out FILE] [--sign SECRET_KEY]\n"
               "       virelan-make-list --resign DIR --sign SECRET_KEY [--out FILE]\n"
               "Writes the gzip-compressed update list of every file below DIR\n"
               "(default FILE: DIR/%s).\n"
               "--sign: sign it with a minisign secret key (FILE.minisig beside it); the\n"
               "password of a protected key is asked on the terminal, or read as one line\n"
               "of standard input.\n"
               "--resign: sign the list already in FILE again, with the time of now, without\n"
               "listing DIR or changing the list.\n",
               default_list_name);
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
bool write_list(const std::string &out, const std::vector<listed_file> &files,
                std::string *written) {
  vorn_atomic_file file;
  if (!begin_file(file, out)) return false;
  // zlib writes through a descriptor of its own, which gzclose() closes.
  int gz_fd = dup(file.descriptor());
  gzFile gz = gz_fd >= 0 ? gzdopen(gz_fd, "wb9") : nullptr;
  if (gz == nullptr && gz_fd >= 0) ::close(gz_fd);
  bool ok = gz != nullptr;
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

}  // namespace

int main(int argc, char **argv) {
  std::string root;
  std::string out;
  std::string secret_key_path;
  bool resign = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg.compare(0, 6, "--out=") == 0 && arg.size() > 6) {
      out = arg.substr(6);
    } else if (arg == "--sign" && i + 1 < argc) {
      secret_key_path = argv[++i];
    } else if (arg.compare(0, 7, "--sign=") == 0 && arg.size() > 7) {
      secret_key_path = arg.substr(7);
    } else if (arg == "--resign" && i + 1 < argc && root.empty() && !resign) {
      resign = true;
      root = argv[++i];
    } else if (arg.compare(0, 9, "--resign=") == 0 && arg.size() > 9 && root.empty() && !resign) {
      resign = true;
      root = arg.substr(9);
    } else if (!arg.empty() && arg[0] != '-' && root.empty()) {
      root = arg;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (root.empty()) {
    usage(stderr);
    return 2;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (out.empty()) out = root + "/" + default_list_name;

  // The list and its signature are never listed, wherever they are written.
  std::vector<std::string> skip;
  for (const std::string &path : {out, out + ".minisig"}) {
    char resolved[PATH_MAX];
    skip.push_back(realpath(path.c_str(), resolved) != nullptr ? resolved : path);
  }
  char resolved_root[PATH_MAX];
  if (realpath(root.c_str(), resolved_root) == nullptr) {
    std::fprintf(stderr, "virelan-make-list: no directory '%s': %s\n", root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::string published;
  if (resign) {
    if (secret_key_path.empty()) {
      std::fprintf(stderr,
                   "virelan-make-list: --resign needs the secret key to sign with (--sign "
                   "SECRET_KEY)\n");
      return 1;
    }
    if (!read_published_list(out, &published)) return 1;
  }
  minisign::secret_key key;
  if (!secret_key_path.empty()) {
    // A secret key below the published directory would be listed and served.
    char resolved_key[PATH_MAX];
    const std::string prefix = std::string(resolved_root) + "/";
    if (realpath(secret_key_path.c_str(), resolved_key) != nullptr &&
        std::string(resolved_key).compare(0, prefix.size(), prefix) == 0) {
      std::fprintf(stderr,
                   "virelan-make-list: refusing to publish '%s': the secret key '%s' is inside "
                   "it\n",
                   root.c_str(), secret_key_path.c_str());
      return 1;
    }
    if (!load_secret_key(secret_key_path, &key)) return 1;
  }
  if (resign) {
    if (!write_signature(out, published, key)) return 1;
    std::printf("signed %s again with key %s in %s.minisig\n", out.c_str(),
                minisign::key_id_text(key.id).c_str(), out.c_str());
    return 0;
  }
  std::vector<listed_file> files;
  bool ok = walk(resolved_root, "", skip, &files);
  if (!ok) return 1;
  std::sort(files.begin(), files.end(), [](const listed_file &a, const listed_file &b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) > 0;
  });
  std::string written;
  if (!write_list(out, files, &written)) return 1;
  long long bytes = 0;
  for (const listed_file &f : files) bytes += f.size;
  std::printf("%zu files, %lld bytes listed in %s\n", files.size(), bytes, out.c_str());
  if (!secret_key_path.empty()) {
    if (!write_signature(out, written, key)) return 1;
    std::printf("signed with key %s in %s.minisig\n", minisign::key_id_text(key.id).c_str(),
                out.c_str());
  }
  return 0;
}
