// Screen geometry as the desktop reports it. Physical values are device pixels;
// logical values are physical divided by the monitor's scale factor.
#pragma once

#include <cstdint>
#include <string>

namespace omvi::desktop {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect bounds;     // physical pixels
  PhysicalRect work_area;  // physical pixels, without panels and docks
  double scale_factor = 1.0;
};

}  // namespace omvi::desktop
