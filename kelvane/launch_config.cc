/*
 * Decodes the host's launch record and turns two of its host-supplied values into platform ones.
 * readFields resets the record, then reads tags 0 to 23 in order. WindowFromLaunchValue keeps the
 * low 32 bits of the parent-window value. ScaledWindowExtent multiplies a side by the DPI factor
 * and guards the conversion to int32.
 */
#include "kelvane/launch_config.h"

#include <cmath>
#include <limits>

#include "common/jce_field_reader.h"

void LaunchConfig::resetFields() {
  *this = LaunchConfig();
}

void LaunchConfig::readFields(qov::JceFieldReader& reader) {
  // Reset first, so a tag absent from the record keeps its default instead of a value from an
  // earlier read.
  resetFields();
  reader.readInt64(parent_window, 0, false);
  reader.readDouble(spare_double_1, 1, false);
  reader.readDouble(spare_double_2, 2, false);
  reader.readDouble(width, 3, false);
  reader.readDouble(height, 4, false);
  reader.readString(pipe_name, 5, false);
  reader.readInt64(uid, 6, false);
  reader.readInt64(session_id, 7, false);
  reader.readString(room_id, 8, false);
  reader.readInt32(app_id, 9, false);
  reader.readInt32(spare_int_10, 10, false);
  reader.readInt32(video_ratio_mode, 11, false);
  reader.readDouble(video_ratio, 12, false);
  reader.readString(ua, 13, false);
  reader.readString(game_id, 14, false);
  reader.readString(game_type, 15, false);
  reader.readInt32(is_debug, 16, false);
  reader.readInt32(bitrate, 17, false);
  reader.readString(spare_string_18, 18, false);
  reader.readInt32(spare_int_19, 19, false);
  reader.readString(spare_string_20, 20, false);
  reader.readString(spare_string_21, 21, false);
  reader.readInt32(game_level, 22, false);
  reader.readDouble(dpi_scale, 23, false);
}

HWND WindowFromLaunchValue(int64_t value) {
  // For example, 0x00000000FFFFFFFE keeps its low bits 0xFFFFFFFE, which read as int32 -2 and
  // widen to the intptr_t -2.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
  return reinterpret_cast<HWND>(static_cast<intptr_t>(low));
}

int32_t ScaledWindowExtent(double length, double scale) {
  const double product = length * scale;
  if (std::isnan(product)) return 0;
  // Converting a double outside the int32 range is undefined; every value inside it truncates.
  if (product >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  // A product such as -2147483648.5 lies above this bound and truncates to INT32_MIN. Only values
  // at or below the bound are clamped.
  if (product <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(product);
}
