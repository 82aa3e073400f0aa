// Pictures of a private desktop's screen for the window tests: a rectangle
// of the root window read with XGetImage, its pixels, and a PNG of it
// (through GdkPixbuf) saved as a test artefact.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop_windows.hpp"

namespace velto::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  int luma() const { return (299 * r + 587 * g + 114 * b) / 1000; }
};

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // row-major, 3 bytes a pixel
  Rgb at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// The pixels of `drawable` (the root window when 0) in the rectangle, or
// none when they cannot be read (a window that is gone, a rectangle off the
// screen: the X error is caught, where Xlib's own handler would end the
// test's process).
inline std::optional<Picture> capture(const std::string& display, unsigned long drawable, int x, int y, int width,
                                      int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* img = XGetImage(d, drawable ? drawable : DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
  XSync(d, False);
  XSetErrorHandler(previous);
  std::optional<Picture> out;
  if (img) {
    Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      const unsigned long v = (pixel >> shift) & mask;
      return static_cast<std::uint8_t>(mask ? v * 255 / mask : 0);
    };
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        const unsigned long px = XGetPixel(img, i, j);
        auto* q = &p.rgb[(static_cast<std::size_t>(j) * width + i) * 3];
        q[0] = channel(px, img->red_mask);
        q[1] = channel(px, img->green_mask);
        q[2] = channel(px, img->blue_mask);
      }
    XDestroyImage(img);
    out = std::move(p);
  }
  XCloseDisplay(d);
  return out;
}

// The screen's pixels in the rectangle.
inline std::optional<Picture> capture_screen(const std::string& display, int x, int y, int width, int height) {
  return capture(display, 0, x, y, width, height);
}

// A window's own pixels (a see-through window's too, where the screen shows
// what lies under it), by its id as xdotool prints it.
inline std::optional<Picture> capture_window(const std::string& display, const std::string& id, int width, int height) {
  return capture(display, std::stoul(id), 0, 0, width, height);
}

// Saves the picture as PNG under the build's artefact folder
// (<build>/artefacts/screenshots) and returns its path.
inline std::filesystem::path save_artefact(const Picture& p, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(VELTO_BINARY_DIR) / "artefacts" / "screenshots";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.width, p.height,
                                           p.width * 3, nullptr, nullptr);
  if (pb) {
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
  }
  return path;
}

// Saves what the screen shows of the window (by its id) as an artefact and
// returns it; nothing when it cannot be read.
inline std::optional<Picture> save_window_artefact(const DesktopSession& desktop, const std::string& id,
                                                   const std::string& name) {
  const Geometry g = geometry(desktop, id);
  auto shot = capture_screen(desktop.display(), g.x, g.y, g.width, g.height);
  if (shot) save_artefact(*shot, name);
  return shot;
}

}  // namespace velto::test
