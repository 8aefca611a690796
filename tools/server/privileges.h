// --user: leave root once every socket is bound.
#pragma once

#include <string>

namespace stunc_server {

// Becomes user (its uid, its primary group, its supplementary groups).
// False with error set when the user is unknown or the change fails; a
// process that is not root may only name itself.
bool drop_privileges(const std::string& user, std::string* error);

}  // namespace stunc_server
