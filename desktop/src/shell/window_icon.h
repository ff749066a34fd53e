#pragma once

// The main window's icon: the logo the page shows, reduced to the size a
// window manager asks of an application icon.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/assets.h"

namespace zandro::shell {

inline constexpr int window_icon_size = 32;
inline constexpr std::string_view logo_path = "/logo.png";

// A new reference to the icon, or null when the table holds no readable logo
// (the window then keeps the desktop's default icon).
GdkPixbuf* window_icon(const AssetTable& table);

}  // namespace zandro::shell
