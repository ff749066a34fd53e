/*
 * Answers the page's start, connect and disconnect calls from the saved settings and the service's
 * replies. Connecting loads the settings, lets their routing mode choose the kind of request, and
 * turns the reply into JSON null or an error text. Starting up joins the same settings with the
 * service's status in one object, and fails when the settings cannot be loaded.
 */
#include "commands/connection_commands.h"

#include "commands/errors.h"
#include "commands/identity.h"
#include "commands/service_client.h"
#include "commands/settings_file.h"
#include "json/write.h"

namespace zandro::commands {

namespace {

constexpr std::string_view split_failure =
    "Could not start split tunneling. The Zandro service must support split tunneling; update and restart it if "
    "needed.";

}  // namespace

ipc::Request connect_request(const settings::Settings& settings) {
  api::EngineConfig config = settings::engine_config(settings);
  switch (settings.routing.mode) {
    case api::RoutingMode::all: return ipc::Request{ipc::Request::Connect{std::move(config)}};
    case api::RoutingMode::include:
    case api::RoutingMode::exclude: return ipc::Request{ipc::Request::ConnectSplit{std::move(config)}};
    case api::RoutingMode::apps: break;
  }
  // The apps mode breaks out of the switch to arrive here, so the function returns a request on
  // every path while the switch still lists each mode by name without a default.
  return ipc::Request{ipc::Request::ConnectApps{std::move(config)}};
}

Task<shell::Answer> bootstrap() {
  Result<settings::Settings> saved = settings::load();
  if (!saved) co_return shell::Answer::error(saved.error().message());
  auto asking = service::status();
  Result<api::ServiceStatus> status = co_await std::move(asking);
  api::ServiceStatus shown =
      status ? std::move(status).value() : service::unavailable_status(errors::error_text(status.error()));

  std::string out;
  json::ObjectWriter w(out);
  saved->write_compact(w.key("settings"));
  shown.serialize(w.key("status"));
  json::write_string(w.key("version"), product_identity().version);
  // key() gives back the text being built, so a bare JSON token such as true can be appended to it
  // directly.
  w.key("applicationRouting") += "true";
  json::write_string(w.key("platform"), "linux");
  w.end();
  co_return shell::Answer::value(std::move(out));
}

Task<shell::Answer> connect_vpn() {
  Result<settings::Settings> saved = settings::load();
  if (!saved) co_return shell::Answer::error(saved.error().message());
  // Older services refused the split and application requests outright, so
  // any failure in those modes says what to do about it.
  bool split = saved->routing.mode != api::RoutingMode::all;
  auto sending = service::request(connect_request(*saved));
  Result<ipc::Response> reply = co_await std::move(sending);
  if (!reply) {
    // The advice alone would hide the actual reason, so the whole chain of causes follows it; the
    // plain mode answers with the outermost message.
    if (split) co_return shell::Answer::error(std::string(split_failure) + " " + errors::chain_text(reply.error()));
    co_return shell::Answer::error(errors::error_text(reply.error()));
  }
  if (std::holds_alternative<ipc::Response::Accepted>(reply->kind)) co_return shell::Answer::value("null");
  co_return shell::Answer::error("Unexpected service response");
}

Task<shell::Answer> disconnect_vpn() {
  auto sending = service::request(ipc::Request{ipc::Request::Disconnect{}});
  Result<ipc::Response> reply = co_await std::move(sending);
  if (!reply) co_return shell::Answer::error(errors::error_text(reply.error()));
  co_return shell::Answer::value("null");
}

}  // namespace zandro::commands
