// The roles one server process can take (--role): the assignment server,
// the work server, the collection server, the core download host and the
// project's web pages. A
// small project runs them all in one process; a larger one runs each role
// on machines of its own over one shared database, and a process answers
// only the requests of the roles it has.
#ifndef TVX_SERVER_ROLES_H
#define TVX_SERVER_ROLES_H

#include <string_view>

namespace tvxserver {

// One bit each, so that a process's roles are a mask.
enum class ServerRole : unsigned {
  kAssignment = 1,  // user IDs and assignments
  kWork = 2,        // work requests and result uploads to the work server
  kCollection = 4,  // result uploads to the collection server
  kCore = 8,        // core bundle downloads
  kWeb = 16,        // the project's pages: statistics, downloads
};

constexpr unsigned kAllRoles = 31;

constexpr bool HasRole(unsigned roles, ServerRole role) {
  return (roles & static_cast<unsigned>(role)) != 0;
}

std::string_view ServerRoleName(ServerRole role);

// "assignment,work" and the like; "all" stands for every role. False for
// an empty list, an empty item or a name that is none of ours.
bool ParseRoles(std::string_view text, unsigned* roles);

}  // namespace tvxserver

#endif  // TVX_SERVER_ROLES_H
