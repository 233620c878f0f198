// The permission table: which plugin commands the studio's pages may call in the window
// "main", resolved from the capability "default".
#pragma once
#include <string>

#include "framework/acl.h"

namespace velna::config {

// site: host[:port] of the studio's web site.
framework::PermissionTable build_permission_table(const std::string& site);

}  // namespace velna::config
