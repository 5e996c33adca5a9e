// The launch parameters that the host hands kelvane in the switch "arg" (Base64 text of this JCE
// record, its 24 fields at tags 0 to 23 as bare top-level fields, every one optional).
#ifndef KELVANE_LAUNCH_CONFIG_H_
#define KELVANE_LAUNCH_CONFIG_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace qov {
class JceFieldReader;
}  // namespace qov

struct LaunchConfig {
  int64_t parent_window = 0;    // 0: the host window that becomes the player window's parent
  double spare_double_1 = 0.0;  // 1
  double spare_double_2 = 0.0;  // 2
  double width = 0.0;           // 3: video area before the scale factor
  double height = 0.0;          // 4
  std::string pipe_name;        // 5: the host's named pipe
  int64_t uid = 0;              // 6
  int64_t session_id = 0;       // 7
  std::string room_id;          // 8: also names the game stream
  int32_t app_id = 0;           // 9
  int32_t spare_int_10 = 0;     // 10
  int32_t video_ratio_mode = 0; // 11
  double video_ratio = 0.0;     // 12
  std::string ua;               // 13
  std::string game_id;          // 14
  std::string game_type;        // 15
  int32_t is_debug = 0;         // 16: non-zero means true
  int32_t bitrate = 0;          // 17
  std::string spare_string_18;  // 18
  int32_t spare_int_19 = 0;     // 19
  std::string spare_string_20;  // 20
  std::string spare_string_21;  // 21
  int32_t game_level = 0;       // 22
  double dpi_scale = 0.0;       // 23: applied to width and height

  // Every field back to its default.
  void resetFields();
  // resetFields, then tags 0 to 23 in order, each optional. Decode errors propagate.
  void readFields(qov::JceFieldReader& reader);
};

// The window handle a 64-bit launch value names: its low 32 bits, widened the way the platform
// widens a 32-bit handle (sign extension) in a 64-bit process.
HWND WindowFromLaunchValue(int64_t value);

// A side of the player window: `length` (width or height) times `scale` (the DPI factor),
// truncated toward zero. The values come from the host, so a product beyond the 32-bit range is
// clamped to it and one that is not a number (NaN) gives 0.
int32_t ScaledWindowExtent(double length, double scale);

#endif  // KELVANE_LAUNCH_CONFIG_H_
