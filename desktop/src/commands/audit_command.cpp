/*
 * Turns the page's audit search into one service request and answers with one page of results as
 * JSON; a failed step ends the command with an error answer.
 */
#include "commands/audit_command.h"

#include "api/audit_query.h"
#include "commands/errors.h"
#include "commands/service_client.h"

namespace zandro::commands {

Task<shell::Answer> query_audit(const shell::Call& call) {
  Result<const json::Value*> argument = shell::argument(call, "query");
  if (!argument) co_return shell::Answer::error(argument.error().message());
  Result<api::Query> query = api::Query::deserialize(**argument);
  if (!query) co_return shell::Answer::error(shell::invalid_argument(call, "query", query.error().message()).message());

  auto sending = service::request(ipc::Request{ipc::Request::AuditQuery{std::move(query).value()}});
  Result<ipc::Response> reply = co_await std::move(sending);
  if (!reply) co_return shell::Answer::error(errors::error_text(reply.error()));
  // The service can answer successfully with some other kind of response, so the kind is checked
  // before the page inside it is used.
  auto* page = std::get_if<ipc::Response::AuditPage>(&reply->kind);
  if (!page) co_return shell::Answer::error("Audit viewer requires an updated Zandro service");
  std::string out;
  page->page.serialize(out);
  co_return shell::Answer::value(std::move(out));
}

}  // namespace zandro::commands
