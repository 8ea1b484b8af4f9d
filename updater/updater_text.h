// The path of a file below a directory, and the path on the update server
// of a file of the list, as the updater builds them. No state, so any thread may call it; the path belongs to the caller.
#ifndef VIRELAN_UPDATER_UPDATER_TEXT_H
#define VIRELAN_UPDATER_UPDATER_TEXT_H

#include "support/bounded_text.h"

namespace updater_text {

// Sets `path` to `directory` + "/" + `name`, or to `name` alone when the
// directory is null or empty.
inline void file_path(bounded_text &path, const char *directory, const char *name) {
  path.clear();
  if (directory != nullptr && directory[0] != '\0') {
    path.append(directory);
    path.append("/");
  }
  path.append(name);
}

// Sets `path` to the request path of `name` on the update server: `root`
// (the list's folder; null or empty for the server's top) + "/" + the name
// without a leading "/". The one rule for the list, its signature file and
// every file of it.
inline void server_path(bounded_text &path, const char *root, const char *name) {
  path.clear();
  if (root != nullptr) path.append(root);
  path.append("/");
  path.append(name[0] == '/' ? name + 1 : name);
}

}  // namespace updater_text

#endif  // VIRELAN_UPDATER_UPDATER_TEXT_H
