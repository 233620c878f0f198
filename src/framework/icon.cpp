/*
 * Turns an icon file's bytes into an RGBA Icon of exactly the requested size. decode_icon rejects
 * sizes outside 1 to kMaxSide, then lets decode_ico choose and decode an entry, giving it
 * decode_png so PNG entries go through gdk-pixbuf's PNG loader. When the chosen entry's size
 * differs from the request, scaled resamples it bilinearly with gdk-pixbuf. icon_from_pixbuf is
 * where pixbuf rows become the tightly packed rows an Icon holds.
 */
#include "framework/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "framework/ico.h"

namespace velna::framework {
namespace {

constexpr int kMaxSide = 1024;

Icon icon_from_pixbuf(GdkPixbuf* pixbuf) {
  // add_alpha returns a new four-channel pixbuf, so each row can be copied as width * 4 bytes;
  // this copy is released below, and the caller's pixbuf stays the caller's.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  Icon icon{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  // The row stride can be larger than width * 4, so rows are copied one at a time and any padding
  // after each row is dropped.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y) {
    icon.rgba.insert(icon.rgba.end(), pixels + static_cast<std::size_t>(y) * stride,
                     pixels + static_cast<std::size_t>(y) * stride + icon.width * 4);
  }
  g_object_unref(rgba);
  return icon;
}

// PNG entries go to gdk-pixbuf's PNG loader only, whatever the bytes claim to be.
std::optional<Icon> decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // The pixbuf is taken only when both write and close succeed; it belongs to the loader, so only
  // the loader is unreferenced, after its pixels have been copied.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Icon> icon;
  // icon_from_pixbuf reads 8-bit RGB samples, so other formats give no icon.
  if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    icon = icon_from_pixbuf(pixbuf);
  }
  g_object_unref(loader);
  return icon;
}

Icon scaled(const Icon& icon, int width, int height) {
  // The pixbuf borrows icon.rgba without copying it, so it must be released before icon can
  // change.
  GdkPixbuf* source = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               icon.width, icon.height, icon.width * 4, nullptr,
                                               nullptr);
  GdkPixbuf* result = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_BILINEAR);
  g_object_unref(source);
  Icon out = icon_from_pixbuf(result);
  g_object_unref(result);
  return out;
}

}  // namespace

std::optional<Icon> decode_icon(std::string_view bytes, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  std::optional<Icon> icon = decode_ico(bytes, width, height, decode_png);
  // E.g. for a 48x48 request when the file's best entry is 64x64, decode_ico returns 64x64 pixels,
  // which are scaled down to 48x48.
  if (!icon || (icon->width == width && icon->height == height)) return icon;
  return scaled(*icon, width, height);
}

}  // namespace velna::framework
