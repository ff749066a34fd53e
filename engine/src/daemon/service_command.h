#pragma once

// What a control connection hands the command executor: the request, who sent
// it, and where to answer. Connections only try to send: a full queue is
// refused at once, so no connection waits behind the executor.

#include <cstddef>

#include "async/oneshot.h"
#include "async/queue.h"
#include "ipc/messages.h"
#include "ipc/unix/control_socket.h"

namespace zandro::daemon {

// A command request on its way from a control connection to the command
// executor, with the single-use channel that carries the executor's answer.
struct ServiceCommand {
  ipc::Request request;
  ipc::PeerCredentials credentials;
  async::OneshotSender<ipc::Response> reply;
};

// Commands beyond this many waiting are refused, never waited for.
inline constexpr size_t command_queue_capacity = 16;

using CommandSender = async::QueueSender<ServiceCommand>;
using CommandReceiver = async::QueueReceiver<ServiceCommand>;

}  // namespace zandro::daemon
