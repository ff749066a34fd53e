#include "commands/identity.h"

#include "shell/product_context.h"

namespace zandro::commands {

const shell::Identity& product_identity() {
  // The context's one definition, without its assets.
  static const shell::Identity identity = context::generate(shell::AssetTable{}).identity;
  return identity;
}

}  // namespace zandro::commands
