#include "daemon/service_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "daemon/control_client.h"

namespace zandro::daemon {

namespace {

std::vector<std::string> service_arguments(const std::string& socket, std::vector<std::string> extra) {
  std::vector<std::string> arguments{"--socket", socket};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) : socket_(dir_.file("control.sock")) {
  std::vector<std::string> arguments = service_arguments(socket_, {});
  std::string program = ZANDRO_ENGINE_SCRIPTED_PATH;
  if (options.limit) {
    arguments.insert(arguments.begin(), {*options.limit, "--", program});
    program = "/usr/bin/prlimit";
  }
  if (options.before_start) options.before_start();
  options.environment.push_back("ZANDRO_LOG=zandro_engine=debug");
  child_.emplace(program, arguments, testutil::ChildOptions{std::move(options.environment), std::nullopt});
}

bool ServiceProcess::wait_until_serving() {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (auto client = ControlClient::try_connect(socket_)) {
      client->send(ipc::Request{ipc::Request::Status{}});
      auto response = client->read_response();
      const auto* status = response ? std::get_if<ipc::Response::Status>(&response->kind) : nullptr;
      if (status && status->status.sharing.phase == "listening") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

testutil::ChildProcess::Exit ServiceProcess::stop() {
  child_->send_signal(SIGTERM);
  return child_->wait();
}

testutil::ChildProcess::Exit run_service_to_end(const std::string& socket, std::vector<std::string> arguments) {
  testutil::ChildProcess child(ZANDRO_ENGINE_SCRIPTED_PATH, service_arguments(socket, std::move(arguments)));
  return child.wait();
}

}  // namespace zandro::daemon
