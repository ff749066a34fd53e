#pragma once

// The application's identity for command bodies, taken from the one
// definition of the application context (shell/product_context.h) so that the
// version and identifier the page hears and the files are named with never
// differ from the window's. Made once, then only read, from any thread.

#include "shell/context.h"

namespace zandro::commands {

// The application's name, version and identifier as its context holds them,
// for bodies that answer with the version or store files under the identifier.
const shell::Identity& product_identity();

}  // namespace zandro::commands
