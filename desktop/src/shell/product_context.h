#pragma once

#include "shell/context.h"

namespace zandro::context {

// The application context around a built-in asset table.
shell::Context generate(const shell::AssetTable& assets);

}  // namespace zandro::context
