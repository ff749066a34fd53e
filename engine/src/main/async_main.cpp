#include "main/async_main.h"

namespace zandro::main {

Task<Result<void>> async_main(Args) { co_return Error("No run mode is available yet"); }

}  // namespace zandro::main
