#include "main/option_config.h"

#include "ipc/unix/control_socket.h"

namespace zandro::main {

api::EngineConfig config_from_options(const Args& args, api::Mode mode) {
  api::EngineConfig config;
  config.mode = mode;
  config.country = args.country;
  config.mtu = args.mtu;
  config.apiUrl = args.api_url;
  config.routing = api::RoutingConfig{api::RoutingMode::all, {}};
  return config;
}

std::string control_socket_path(const Args& args) {
  return args.socket ? *args.socket : ipc::socket_path();
}

}  // namespace zandro::main
