#pragma once

// Application routing through the nftables table `zandro_apps`, driven by the
// `nft` program. Every operation takes the System it runs against; callers
// other than tests leave it at its default.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_routing_context.h"
#include "apps/system.h"
#include "async/asio.h"
#include "base/result.h"

namespace zandro::apps {

inline constexpr std::string_view table_name = "zandro_apps";
inline constexpr std::string_view table_comment = "zandro app routing v1";
inline constexpr uint32_t app_mark = 0x7a610001;

// Runs `nft` with `arguments` and `input` on its standard input; its output.
// It may take the system's time limit, after the input was written; an `nft`
// that overruns is killed.
Task<Result<std::string>> run_nft(std::vector<std::string> arguments, std::optional<std::string> input,
                                  System system = {});

Task<Result<void>> apply_script(std::string script, System system = {});

enum class TableState { absent, ours, foreign };
Task<Result<TableState>> table_state(System system = {});

// True when our table is present, false when absent; a foreign table is an error.
Task<Result<bool>> check_table_owner(System system = {});

// The VPN slice of a user's systemd manager, relative to the cgroup root.
std::string slice_path(uint32_t uid);

// Whether a cgroup path may go between the quotes of an nftables rule: every
// "/"-separated part is a name made only of letters, digits and `_.@:-`.
bool is_safe_cgroup_path(std::string_view path);

// Whether `name` may go into the masquerade rule as the tunnel interface.
bool is_app_tunnel_name(std::string_view name);

// The rule that marks traffic of sockets in the cgroup at `slice_path`.
std::string cgroup_mark_rule(std::string_view slice_path);

// Creates our table for the user's VPN slice and the TUN interface, and records
// the slice in the context.
Task<Result<void>> install(std::shared_ptr<AppRoutingContext> context, uint32_t uid, std::string tun_name,
                           System system = {});

// Removes installed application routing, if any, and empties the context.
Task<Result<void>> remove(std::shared_ptr<AppRoutingContext> context, System system = {});

// Re-adds the marking rule for `slice_path`; the caller holds the context's lock.
Task<Result<void>> refresh(std::string slice_path, System system = {});

// Start-up clean-up: deletes a leftover table of ours (only with CAP_NET_ADMIN
// and an `nft` program present).
Task<Result<void>> cleanup_stale(System system = {});

}  // namespace zandro::apps
