// The main window's saved place and size (window-state.json) and the keep-on-screen
// rule, all without a display. Positions and sizes are physical pixels unless a name says
// logical; the GTK shell converts at its edge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvnimbrel/base/result.hpp"

namespace qvn::desktop {

// window-state.json: the outer frame's position (physical) and the inner size (logical).
struct Geometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Geometry&) const = default;
};

inline constexpr double kMinWindowWidth = 860;
inline constexpr double kMinWindowHeight = 560;
inline constexpr int kDefaultWindowWidth = 900;
inline constexpr int kDefaultWindowHeight = 640;
inline constexpr int kScreenMargin = 8;

// Strict: an object with "x", "y" (integers within 32 bits, no fraction), "width" and
// "height" (numbers), each once; other keys are ignored.
Result<Geometry> parse_geometry(std::string_view text);
// Compact, in key order, sizes always with a fraction: {"x":1,"y":2,"width":900.0,...}.
std::string geometry_json(const Geometry& geometry);

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The position that keeps a window of `outer_width` × `outer_height` at `position` on
// `monitor` with kScreenMargin to spare (a window too large for the monitor sits at its
// left or top edge plus the margin). None when the window need not move.
std::optional<ScreenPoint> keep_on_screen(const ScreenRect& monitor, int outer_width,
                                          int outer_height, ScreenPoint position);

// The geometry to save for a window whose inner size is given in physical pixels at
// `scale`; none when its logical size is below the minimum.
std::optional<Geometry> geometry_to_save(ScreenPoint outer_position, int inner_width,
                                         int inner_height, int scale);

// What a restore does with the file's content.
enum class RestoreAction {
  keep_default,   // no file, or not text: silently keep the built-in geometry
  unreadable,     // warn "window-state.json is unreadable; ..."
  below_minimum,  // warn "saved window size is below the minimum; ..."
  apply,          // set the inner size, move, keep on screen
};
struct RestorePlan {
  RestoreAction action = RestoreAction::keep_default;
  Geometry geometry;
};
// `text` is none when the file is missing or cannot be read as UTF-8 text.
RestorePlan plan_restore(const std::optional<std::string>& text);

// window-state.json in the state directory.
std::filesystem::path window_state_path();
// The file's text; none when missing, unreadable or not UTF-8.
std::optional<std::string> read_window_state();
// Makes the state directory (0700; failure ignored) and replaces the file; failures are
// ignored (the next save tries again).
void save_window_state(const Geometry& geometry);
// Reads the file and logs the restore warnings; the geometry to apply, if any.
std::optional<Geometry> load_window_state();

}  // namespace qvn::desktop
