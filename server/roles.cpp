// Names of the server roles and the parsing of --role (see roles.h).
#include "server/roles.h"

#include <array>

namespace tvxserver {
namespace {

// Translates between role names and role bits through one table. ParseRoles splits its text at
// commas and joins the bits of the names it finds, while ServerRoleName looks for a row equal to
// one role's bit. The caller's mask is written only after the whole list has been recognized.
struct RoleRow {
  std::string_view name;
  unsigned roles;
};
constexpr std::array<RoleRow, 6> kRoleNames{{
    {"assignment", static_cast<unsigned>(ServerRole::kAssignment)},
    {"work", static_cast<unsigned>(ServerRole::kWork)},
    {"collection", static_cast<unsigned>(ServerRole::kCollection)},
    {"core", static_cast<unsigned>(ServerRole::kCore)},
    {"web", static_cast<unsigned>(ServerRole::kWeb)},
    {"all", kAllRoles},
}};

}  // namespace

std::string_view ServerRoleName(ServerRole role) {
  for (const RoleRow& row : kRoleNames) {
    if (row.roles == static_cast<unsigned>(role)) return row.name;
  }
  return "all";
}

bool ParseRoles(std::string_view text, unsigned* roles) {
  unsigned parsed = 0;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    bool known = false;
    for (const RoleRow& row : kRoleNames) {
      if (row.name == item) {
        // Repeats do no harm: "work,core,work" gives 2 | 8 | 2 = 10.
        parsed |= row.roles;
        known = true;
      }
    }
    if (!known) return false;
    if (comma == std::string_view::npos) break;
    // After "work," an empty item is left, which matches no row, so a trailing comma fails.
    text.remove_prefix(comma + 1);
  }
  *roles = parsed;
  return true;
}

}  // namespace tvxserver
