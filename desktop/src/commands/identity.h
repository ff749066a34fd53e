#pragma once

#include "shell/context.h"

namespace zandro::commands {

// The application's name, version and identifier as its context holds them,
// for bodies that answer with the version or store files under the identifier.
const shell::Identity& product_identity();

}  // namespace zandro::commands
