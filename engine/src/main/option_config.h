#pragma once

// The configuration a command line gives a service or foreground session, for
// runs without a configuration from a controller. Pure: reads only the
// options and, for the socket path, the environment.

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
