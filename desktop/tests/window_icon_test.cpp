#include "shell/window_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

extern const zandro::shell::AssetTable zandro_test_page_assets;

namespace zandro::shell {
namespace {

TEST(WindowIcon, IsTheLogoReducedToThirtyTwoPixelsAndOpaque) {
  GdkPixbuf* icon = window_icon(zandro_test_page_assets);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), window_icon_size);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), window_icon_size);
  if (gdk_pixbuf_get_has_alpha(icon)) {
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    int stride = gdk_pixbuf_get_rowstride(icon);
    for (int y = 0; y < window_icon_size; ++y) {
      for (int x = 0; x < window_icon_size; ++x) ASSERT_EQ(pixels[y * stride + x * 4 + 3], 255) << x << "," << y;
    }
  }
  g_object_unref(icon);
}

TEST(WindowIcon, NoneWithoutALogo) {
  // The page alone: a missing logo must not be answered with the page.
  std::array<Asset, 1> page{{{"/index.html", "text/html", "", 0}}};
  EXPECT_EQ(window_icon(AssetTable{page, {}}), nullptr);
}

}  // namespace
}  // namespace zandro::shell
