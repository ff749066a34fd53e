#pragma once

// Values fixed when the programs are built, which both programs and the page
// share: the engine's options and the desktop's settings start from the one
// default broker and MTU, every configuration's MTU lies in the one range,
// and the desktop's problem reports go to the report server and point at the
// forum site. The page's build reads them here (desktop/ui/build-values.mjs),
// so each stays a plain "name = value;" line.

#include <cstdint>

namespace zandro::api {

inline constexpr char default_broker_url[] = "https://broker.zandro.net";
inline constexpr char report_server_host[] = "report.zandro.net";
inline constexpr char forum_site_host[] = "forum.zandro.net";

inline constexpr uint16_t default_mtu = 1350;
inline constexpr uint16_t min_mtu = 576;
inline constexpr uint16_t max_mtu = 1400;

}  // namespace zandro::api
