#include "apps/launch_admission.h"

#include <string>

#include "apps/nft.h"

namespace zandro::apps {

namespace {

// The path after "0::/" of the first cgroup version 2 line.
std::optional<std::string_view> unified_cgroup_path(std::string_view file) {
  constexpr std::string_view prefix = "0::/";
  while (!file.empty()) {
    size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_launcher_cgroup(std::string_view cgroup_file, std::string_view slice_path) {
  auto path = unified_cgroup_path(cgroup_file);
  if (!path) return Error("Application routing requires cgroup v2");
  if (!path->starts_with(slice_path) || path->substr(slice_path.size()).substr(0, 1) != "/") {
    return Error("Run apps with the Zandro application launcher");
  }
  std::string_view scope = path->substr(slice_path.size() + 1);
  if (scope.size() < 11 || !scope.starts_with("zandro-app-") || scope.find('/') != std::string_view::npos ||
      !scope.ends_with(".scope")) {
    return Error("Invalid application scope");
  }
  return success();
}

Task<Result<void>> prepare_launch(std::optional<ipc::PeerCredentials> launcher, apps::AppRouting app_routing,
                                  System system) {
  if (!launcher || launcher->uid != app_routing.uid) {
    co_return Error("Only the user who connected this VPN can launch apps through it");
  }
  if (!launcher->pid) co_return Error("Cannot identify the application launcher");

  auto recorded = co_await app_routing.context->lock();
  if (!recorded->has_value()) co_return Error("Connect the VPN in application mode before launching an app");
  auto cgroup_file = read_system_file(system.proc_root + "/" + std::to_string(*launcher->pid) + "/cgroup");
  if (!cgroup_file.ok()) co_return std::move(cgroup_file).error();
  auto admitted = check_launcher_cgroup(*cgroup_file, **recorded);
  if (!admitted.ok()) co_return admitted;
  auto refreshed = co_await refresh(**recorded, std::move(system));
  co_return refreshed;
}

}  // namespace zandro::apps
