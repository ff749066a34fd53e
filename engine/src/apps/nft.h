#pragma once

// Application routing through the nftables table `zandro_apps`, driven by the
// `nft` program.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_routing_context.h"
#include "async/asio.h"
#include "base/result.h"

namespace zandro::apps {

inline constexpr std::string_view table_name = "zandro_apps";
inline constexpr std::string_view table_comment = "zandro app routing v1";
inline constexpr uint32_t app_mark = 0x7a610001;

// Runs `nft` with `arguments` and `input` on its standard input; its output.
Task<Result<std::string>> run_nft(std::vector<std::string> arguments, std::optional<std::string> input);

Task<Result<void>> apply_script(std::string script);

enum class TableState { absent, ours, foreign };
Task<Result<TableState>> table_state();

// True when our table is present, false when absent; a foreign table is an error.
Task<Result<bool>> check_table_owner();

// The rule that marks traffic of sockets in the cgroup at `slice_path`.
std::string cgroup_mark_rule(std::string_view slice_path);

// Removes installed application routing, if any, and empties the context.
Task<Result<void>> remove(std::shared_ptr<AppRoutingContext> context);

// Re-adds the marking rule for `slice_path`; the caller holds the context's lock.
Task<Result<void>> refresh(std::string slice_path);

// Start-up clean-up: deletes a leftover table of ours (only with CAP_NET_ADMIN
// and an `nft` program present).
Task<Result<void>> cleanup_stale();

}  // namespace zandro::apps
