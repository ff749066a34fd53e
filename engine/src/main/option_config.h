#pragma once

#include <string>

#include "api/config.h"
#include "main/args.h"

namespace zandro::main {

// The configuration the command line describes for a service or session of
// `mode`: country, MTU and broker URL from the options, all traffic routed.
api::EngineConfig config_from_options(const Args& args, api::Mode mode);

// Where the local service's control socket is: --socket, else the environment
// or the default.
std::string control_socket_path(const Args& args);

}  // namespace zandro::main
