#pragma once

// Addresses fixed when the programs are built. The engine's broker option and
// the desktop's settings share the one default broker, and the desktop's
// problem reports go to the report server and point at the forum site.

namespace zandro::api {

inline constexpr char default_broker_url[] = "https://broker.zandro.net";
inline constexpr char report_server_host[] = "report.zandro.net";
inline constexpr char forum_site_host[] = "forum.zandro.net";

}  // namespace zandro::api
