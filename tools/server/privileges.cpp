/*
 * Switches the process from root to the named user, or confirms that it already runs as that user.
 */
#include "privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace stunc_server {

bool drop_privileges(const std::string& user, std::string* error) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int failed = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // An unknown name is not a failure to getpwnam_r: it returns 0 and leaves found null.
  if (failed != 0 || found == nullptr) {
    *error = "--user " + user + ": no such user";
    return false;
  }
  if (geteuid() != 0) {
    if (geteuid() == found->pw_uid) return true;
    *error = "--user " + user + " needs the server to start as root";
    return false;
  }
  // The user ID goes last: once setuid has given up root, the process may no longer change its
  // groups.
  if (initgroups(found->pw_name, found->pw_gid) != 0 || setgid(found->pw_gid) != 0 ||
      setuid(found->pw_uid) != 0) {
    *error = "--user " + user + ": " + std::strerror(errno);
    return false;
  }
  // Root must be out of reach for good.
  if (found->pw_uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    *error = "--user " + user + ": root could be regained";
    return false;
  }
  return true;
}

}  // namespace stunc_server
