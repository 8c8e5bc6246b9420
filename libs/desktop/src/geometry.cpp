/*
 * Reads, checks and writes the window geometry saved in window-state.json under the state
 * directory, and works out where a window may sit on a monitor. load_window_state reads the file
 * as valid UTF-8. plan_restore parses the text and sorts it into keep_default, unreadable,
 * below_minimum or apply, and only apply yields a geometry; the other outcomes warn or stay quiet
 * and fall back to the default. save_window_state writes geometry_json output atomically, making
 * the private folder first when it is missing. geometry_to_save and keep_on_screen turn live
 * window sizes and positions into a value to save or a position to move to.
 */
#include "qvnimbrel/desktop/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/json.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"

namespace qvn::desktop {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::window";

// Accepts only integers that fit in int32. Example: 5 and -3 pass, while 3000000000 and 1.5 fail,
// because a float is neither unsigned nor integer.
Result<std::int32_t> read_coordinate(const Json& value, std::string_view key) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= lo && n <= hi) return static_cast<std::int32_t>(n);
  }
  return Error("invalid value for \"" + std::string(key) + "\": expected i32");
}

// Any JSON number is taken here, integers included; whether the size is finite and large enough is
// checked later by plan_restore.
Result<double> read_size(const Json& value, std::string_view key) {
  if (!value.is_number()) {
    return Error("invalid value for \"" + std::string(key) + "\": expected f64");
  }
  return value.get<double>();
}

// Used only for log fields. A finite size prints through format_double, NaN prints as NaN, and the
// clamped largest double prints as inf or -inf by sign.
std::string size_text(double value) {
  if (std::isfinite(value) && std::fabs(value) != std::numeric_limits<double>::max()) {
    return format_double(value);
  }
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

Result<Geometry> parse_geometry(std::string_view text) {
  auto parsed = read_json(text);
  if (!parsed) return parsed.error();
  const Json& root = parsed->value;
  if (!root.is_object()) return Error("expected an object");
  for (const char* key : {"x", "y", "width", "height"}) {
    // Both checks run for each key before any value is read, so a duplicate or missing key fails
    // before a type error can.
    if (parsed->is_duplicate(std::string("/") + key)) {
      return Error(std::string("duplicate field \"") + key + "\"");
    }
    if (!json_member(root, key)) return Error(std::string("missing field \"") + key + "\"");
  }
  auto x = read_coordinate(root["x"], "x");
  if (!x) return x.error();
  auto y = read_coordinate(root["y"], "y");
  if (!y) return y.error();
  auto width = read_size(root["width"], "width");
  if (!width) return width.error();
  auto height = read_size(root["height"], "height");
  if (!height) return height.error();
  return Geometry{*x, *y, *width, *height};
}

std::string geometry_json(const Geometry& geometry) {
  Json object = Json::object();
  object["x"] = geometry.x;
  object["y"] = geometry.y;
  object["width"] = geometry.width;
  object["height"] = geometry.height;
  auto text = write_json(object);
  return text ? *text : std::string();
}

std::optional<ScreenPoint> keep_on_screen(const ScreenRect& monitor, int outer_width,
                                          int outer_height, ScreenPoint position) {
  // room is how far the window can move inside the monitor, and it is 0 for a window larger than
  // the monitor. Example: with monitor x=0, width 1920 and a window 800 wide, room_x is 1120, so x
  // is clamped between kScreenMargin and 1120 - kScreenMargin.
  const long room_x = std::max<long>(static_cast<long>(monitor.width) - outer_width, 0);
  const long room_y = std::max<long>(static_cast<long>(monitor.height) - outer_height, 0);
  const long left = static_cast<long>(monitor.x) + kScreenMargin;
  // Never below left, because std::clamp needs lo <= hi. A window too wide for the monitor is
  // therefore pinned to the left margin.
  const long right = std::max<long>(monitor.x + room_x - kScreenMargin, left);
  const long top = static_cast<long>(monitor.y) + kScreenMargin;
  const long bottom = std::max<long>(monitor.y + room_y - kScreenMargin, top);
  ScreenPoint moved{static_cast<int>(std::clamp<long>(position.x, left, right)),
                    static_cast<int>(std::clamp<long>(position.y, top, bottom))};
  // nullopt means the position already fits and the window needs no move.
  if (moved == position) return std::nullopt;
  return moved;
}

std::optional<Geometry> geometry_to_save(ScreenPoint outer_position, int inner_width,
                                         int inner_height, int scale) {
  // The inner size is divided by the integer scale; for example, 2560x1600 at scale 2 saves
  // 1280x800. A scale of zero or less, or a result under the minimum size, saves nothing.
  if (scale <= 0) return std::nullopt;
  const double width = static_cast<double>(inner_width) / scale;
  const double height = static_cast<double>(inner_height) / scale;
  if (width < kMinWindowWidth || height < kMinWindowHeight) return std::nullopt;
  return Geometry{outer_position.x, outer_position.y, width, height};
}

// The JSON reader keeps a number beyond a double's range (1e999) as the largest double of
// its sign: for a size, that is the infinite value the file meant.
static bool finite_size(double value) {
  return std::isfinite(value) && std::fabs(value) != std::numeric_limits<double>::max();
}

RestorePlan plan_restore(const std::optional<std::string>& text) {
  // No text gives keep_default with an empty geometry.
  if (!text) return {};
  auto geometry = parse_geometry(*text);
  if (!geometry) return {RestoreAction::unreadable, {}};
  const bool fits = finite_size(geometry->width) && finite_size(geometry->height) &&
                    geometry->width >= kMinWindowWidth && geometry->height >= kMinWindowHeight;
  return {fits ? RestoreAction::apply : RestoreAction::below_minimum, *geometry};
}

std::filesystem::path window_state_path() {
  return config::state_dir() / "window-state.json";
}

std::optional<std::string> read_window_state() {
  // The read is limited to 1 << 20 bytes. A failed read or bytes that are not valid UTF-8 are
  // treated as if there were no file.
  auto bytes = read_file(window_state_path(), 1 << 20);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

void save_window_state(const Geometry& geometry) {
  const auto path = window_state_path();
  std::error_code ec;
  // The parent folder is made only when it is not already a directory. Failures from both steps
  // are ignored, so saving is best effort.
  if (!std::filesystem::is_directory(path.parent_path(), ec)) {
    (void)ensure_private_dir(path);
  }
  (void)write_file_atomic(path, geometry_json(geometry));
}

std::optional<Geometry> load_window_state() {
  RestorePlan plan = plan_restore(read_window_state());
  switch (plan.action) {
    case RestoreAction::keep_default:
      return std::nullopt;
    case RestoreAction::unreadable:
      log::warn(kModule, "window-state.json is unreadable; using the default geometry");
      return std::nullopt;
    case RestoreAction::below_minimum:
      log::warn(
          kModule, "saved window size is below the minimum; using the default geometry",
          {{"width", size_text(plan.geometry.width)}, {"height", size_text(plan.geometry.height)}});
      return std::nullopt;
    case RestoreAction::apply:
      return plan.geometry;
  }
  // Reached only by a value outside RestoreAction's named cases.
  return std::nullopt;
}

}  // namespace qvn::desktop
