#include "apps/nft.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "apps/capabilities.h"
#include "base/utf8.h"
#include "json/parse.h"
#include "process/program_run.h"

namespace zandro::apps {

namespace {

// The last of repeated keys counts, as with most JSON readers.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind != json::Kind::object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->kind == json::Kind::string && value->text == text;
}

// The array under "nftables" in the output of `nft -j`.
Result<std::vector<json::Value>> nftables_items(std::string_view output, const char* invalid) {
  json::Value document = TRY(json::parse(output));
  const json::Value* items = member(document, "nftables");
  if (items == nullptr || items->kind != json::Kind::array) return Error(invalid);
  return items->items;
}

std::string table() {
  return "ip " + std::string(table_name);
}

std::string install_script(std::string_view tun_name, std::string_view mark_rule) {
  return "create table " + table() + " { comment \"" + std::string(table_comment) + "\"; }\n" +  //
         "add chain " + table() + " output { type route hook output priority mangle; policy accept; }\n" +
         "add chain " + table() + " postrouting { type nat hook postrouting priority srcnat; policy accept; }\n" +
         "add rule " + table() + " postrouting oifname \"" + std::string(tun_name) + "\" meta mark " +
         std::to_string(app_mark) + " masquerade\n" + std::string(mark_rule) + "\n";
}

std::string refresh_script(std::string_view mark_rule) {
  return "flush chain " + table() + " output\n" + std::string(mark_rule) + "\n";
}

std::string delete_script() {
  return "delete table " + table() + "\n";
}

// The path goes between quotes into a script, where a quote or a line break
// would start commands of its own.
Result<std::string> checked_mark_rule(std::string_view slice_path) {
  if (!is_safe_cgroup_path(slice_path)) return Error("Invalid application cgroup path");
  return cgroup_mark_rule(slice_path);
}

// Some nft versions (Debian 12's 1.0.6 among them) leave a table's comment out
// of the JSON listing, which would make our own table look foreign. Their text
// listing shows it on a line of its own, one level into the table.
Task<Result<bool>> text_listing_shows_our_comment(System system) {
  std::vector<std::string> list_table{"list", "table", "ip", std::string(table_name)};
  auto listing = co_await run_nft(std::move(list_table), std::nullopt, std::move(system));
  if (!listing.ok()) co_return std::move(listing).error();
  std::string line = "\n\tcomment \"" + std::string(table_comment) + "\"\n";
  co_return listing->find(line) != std::string::npos;
}

// Whether an `nft` program runs at all; its exit status does not matter.
Task<bool> nft_runs(System system) {
  std::vector<std::string> version{"--version"};
  process::ProgramRun run{system.nft_program, std::move(version), {}, false};
  auto started = process::start_program(run);
  if (!started.ok()) co_return false;
  // Bounded like every other run, so that a hanging `nft` cannot hold up the
  // service's start; it then counts as unusable.
  auto finishing = process::finish(*started, std::nullopt, system.nft_time_limit);
  auto exit = co_await std::move(finishing);
  co_return exit.ok();
}

}  // namespace

Task<Result<std::string>> run_nft(std::vector<std::string> arguments, std::optional<std::string> input, System system) {
  process::ProgramRun run{system.nft_program, std::move(arguments), {{"LC_ALL", "C"}}, input.has_value()};
  auto started = process::start_program(run);
  if (!started.ok()) co_return Error("App routing requires nftables (the nft command)", std::move(started).error());
  auto finishing = process::finish(*started, std::move(input), system.nft_time_limit);
  auto exit = co_await std::move(finishing);
  if (!exit.ok()) {
    if (exit.error().is(ErrorKind::timed_out)) co_return Error("nftables did not respond in time");
    co_return std::move(exit).error();
  }
  if (!exit->success()) co_return Error("Could not configure app routing: " + replace_invalid_utf8(exit->errors));
  co_return std::move(exit->output);
}

Task<Result<void>> apply_script(std::string script, System system) {
  // g++ 12 fails on a braced list as a coroutine's argument; hence the named lists here.
  std::vector<std::string> arguments{"-f", "-"};
  auto applied = co_await run_nft(std::move(arguments), std::move(script), std::move(system));
  if (!applied.ok()) co_return std::move(applied).error();
  co_return success();
}

Task<Result<TableState>> table_state(System system) {
  std::vector<std::string> list_tables{"-j", "list", "tables"};
  auto listing = co_await run_nft(std::move(list_tables), std::nullopt, system);
  if (!listing.ok()) co_return std::move(listing).error();
  auto tables = nftables_items(*listing, "Invalid nftables response");
  if (!tables.ok()) co_return std::move(tables).error();
  bool listed = std::any_of(tables->begin(), tables->end(), [](const json::Value& item) {
    const json::Value* t = member(item, "table");
    return t != nullptr && is_text(member(*t, "family"), "ip") && is_text(member(*t, "name"), table_name);
  });
  if (!listed) co_return TableState::absent;

  std::vector<std::string> list_table{"-j", "list", "table", "ip", std::string(table_name)};
  auto listed_table = co_await run_nft(std::move(list_table), std::nullopt, system);
  if (!listed_table.ok()) co_return std::move(listed_table).error();
  auto items = nftables_items(*listed_table, "Invalid nftables table");
  if (!items.ok()) co_return std::move(items).error();
  bool ours = false;
  bool commented = false;
  for (const json::Value& item : *items) {
    const json::Value* t = member(item, "table");
    if (t == nullptr || !is_text(member(*t, "name"), table_name)) continue;
    commented = commented || member(*t, "comment") != nullptr;
    ours = ours || is_text(member(*t, "comment"), table_comment);
  }
  if (ours) co_return TableState::ours;
  if (commented) co_return TableState::foreign;
  auto text_says_ours = co_await text_listing_shows_our_comment(system);
  if (!text_says_ours.ok()) co_return std::move(text_says_ours).error();
  co_return *text_says_ours ? TableState::ours : TableState::foreign;
}

Task<Result<bool>> check_table_owner(System system) {
  auto state = co_await table_state(std::move(system));
  if (!state.ok()) co_return std::move(state).error();
  if (*state == TableState::foreign) co_return Error("The nftables table zandro_apps belongs to another application");
  co_return *state == TableState::ours;
}

std::string slice_path(uint32_t uid) {
  std::string id = std::to_string(uid);
  return "user.slice/user-" + id + ".slice/user@" + id + ".service/rirurived.slice";
}

bool is_safe_cgroup_path(std::string_view path) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == ':' || c == '-';
  };
  while (true) {
    size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    if (part.empty() || part == "." || part == ".." || !std::all_of(part.begin(), part.end(), allowed)) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

bool is_app_tunnel_name(std::string_view name) {
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return name.size() > 5 && name.starts_with("zandro") && std::all_of(name.begin(), name.end(), alphanumeric);
}

std::string cgroup_mark_rule(std::string_view slice_path) {
  size_t parts = static_cast<size_t>(std::count(slice_path.begin(), slice_path.end(), '/')) + 1;
  return "add rule " + table() + " output socket cgroupv2 level " + std::to_string(parts) + " \"" +
         std::string(slice_path) + "\" counter meta mark set " + std::to_string(app_mark);
}

Task<Result<void>> install(std::shared_ptr<AppRoutingContext> context, uint32_t uid, std::string tun_name,
                           System system) {
  auto recorded = co_await context->lock();
  if (recorded->has_value()) co_return Error("Application routing is already installed");
  std::error_code ignored;
  if (!std::filesystem::exists(system.cgroup_root + "/cgroup.controllers", ignored)) {
    co_return Error("Application routing requires cgroup v2");
  }
  if (!is_app_tunnel_name(tun_name)) co_return Error("Invalid application tunnel interface");
  auto owned = co_await check_table_owner(system);
  if (!owned.ok()) co_return std::move(owned).error();
  if (*owned) co_return Error("Application routing has not been cleaned up");

  std::string slice = slice_path(uid);
  // Until the slice exists, nothing can be marked; the first launch adds the rule.
  std::string mark_rule;
  if (std::filesystem::is_directory(system.cgroup_root + "/" + slice, ignored))
    mark_rule = CO_TRY(checked_mark_rule(slice));
  auto applied = co_await apply_script(install_script(tun_name, mark_rule), system);
  if (!applied.ok()) co_return std::move(applied).error();
  *recorded = std::move(slice);
  co_return success();
}

Task<Result<void>> remove(std::shared_ptr<AppRoutingContext> context, System system) {
  auto recorded = co_await context->lock();
  if (!recorded->has_value()) co_return success();
  auto owned = co_await check_table_owner(system);
  if (!owned.ok()) co_return std::move(owned).error();
  if (*owned) {
    auto deleted = co_await apply_script(delete_script(), system);
    if (!deleted.ok()) co_return std::move(deleted).error();
  }
  recorded->reset();
  co_return success();
}

Task<Result<void>> refresh(std::string slice_path, System system) {
  std::string mark_rule = CO_TRY(checked_mark_rule(slice_path));
  auto owned = co_await check_table_owner(system);
  if (!owned.ok()) co_return std::move(owned).error();
  if (!*owned) co_return Error("Application routing is unavailable");
  auto applied = co_await apply_script(refresh_script(mark_rule), system);
  co_return applied;
}

Task<Result<void>> cleanup_stale(System system) {
  auto status = read_system_file(system.proc_root + "/self/status");
  if (!status.ok()) co_return std::move(status).error();
  if (!holds_net_admin(*status)) co_return success();
  bool runs = co_await nft_runs(system);
  if (!runs) co_return success();
  auto state = co_await table_state(system);
  if (!state.ok()) co_return std::move(state).error();
  if (*state != TableState::ours) co_return success();
  auto deleted = co_await apply_script(delete_script(), system);
  co_return deleted;
}

}  // namespace zandro::apps
