#pragma once

// The one definition of this application's context: its identity, window,
// content security policy and assets. The shell builds it once at start, and
// the commands read its identity from here too, so nothing states the name or
// version twice. Building it only allocates.

#include "shell/context.h"

namespace zandro::context {

// The application context around a built-in asset table.
shell::Context generate(const shell::AssetTable& assets);

}  // namespace zandro::context
