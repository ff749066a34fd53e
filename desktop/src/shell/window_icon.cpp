/*
 * Finds the logo in the asset table, decompresses it, decodes it as PNG and scales it to a square
 * icon; a failure on the way gives null.
 */
#include "shell/window_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace zandro::shell {

GdkPixbuf* window_icon(const AssetTable& table) {
  const Asset* logo = find_asset(table, logo_path);
  // An unknown path finds the page; only the logo itself will do.
  if (logo == nullptr || logo->path != logo_path) return nullptr;
  Result<std::string> bytes = decompress(*logo);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const auto* data = reinterpret_cast<const guchar*>(bytes->data());
  bool loaded =
      gdk_pixbuf_loader_write(loader, data, bytes->size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* icon = nullptr;
  if (GdkPixbuf* picture = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    icon = gdk_pixbuf_scale_simple(picture, window_icon_size, window_icon_size, GDK_INTERP_HYPER);
  }
  // The loader owns the decoded picture, while the scaled icon is a separate pixbuf, so the loader
  // is released only after scaling.
  g_object_unref(loader);
  return icon;
}

}  // namespace zandro::shell
