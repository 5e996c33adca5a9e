// The record that carries one keyboard, mouse or lock-key event to the host, and the host's two
// callbacks. The record travels byte for byte (eight little-endian 32-bit words) inside a JCE packet.
#ifndef TINDREL_INPUT_EVENT_H_
#define TINDREL_INPUT_EVENT_H_

#include <cstddef>
#include <cstdint>

namespace input {

// Word 0.
enum InputEventCategory : int32_t {
  kDeviceInput = 0,
  kLockKeyState = 1,
};

// Word 1 of category kDeviceInput.
enum InputDeviceType : int32_t {
  kMouse = 0,
  kKeyboard = 1,
};

// Word 1 of category kLockKeyState.
enum LockKeyState : int32_t {
  kCapsLockOn = 0,
  kCapsLockOff = 1,
  kNumLockOn = 2,
  kNumLockOff = 3,
  kScrollLockOn = 4,
  kScrollLockOff = 5,
};

// Bits of the keyboard form's key_flags (word 4). The first two are the platform's
// KEYEVENTF_EXTENDEDKEY and KEYEVENTF_KEYUP; records made from the keyboard hook also carry the
// hook's injected, Alt-held and released bits as the hook reported them.
enum KeyFlags : uint32_t {
  kKeyExtended = 0x01,
  kKeyReleased = 0x02,
  kKeyInjected = 0x10,
  kKeyAltDown = 0x20,
  kKeyHookUp = 0x80,
};

// Eight 32-bit words; which names apply depends on the form (mouse, keyboard, lock key). A word that
// a form does not use is 0.
struct InputEvent {
  int32_t category;  // InputEventCategory
  union {
    int32_t device_type;  // InputDeviceType (category kDeviceInput)
    int32_t lock_state;   // LockKeyState (category kLockKeyState)
  };
  union {
    int32_t x;         // mouse: position or motion
    uint32_t vk_code;  // keyboard: virtual-key code
  };
  union {
    int32_t y;           // mouse
    uint32_t scan_code;  // keyboard: hardware scan code
  };
  union {
    int32_t video_width;  // mouse: width of the video area
    uint32_t key_flags;   // keyboard: KeyFlags
  };
  int32_t video_height;  // mouse
  uint32_t flags;        // mouse: the platform's MOUSEEVENTF_* bits
  int32_t mouse_data;    // mouse: extra-button bits or the wheel delta
};

static_assert(sizeof(InputEvent) == 32, "the record is eight 32-bit words on every build");
static_assert(offsetof(InputEvent, lock_state) == 4 && offsetof(InputEvent, vk_code) == 8 &&
                  offsetof(InputEvent, scan_code) == 12 && offsetof(InputEvent, key_flags) == 16 &&
                  offsetof(InputEvent, video_height) == 20 && offsetof(InputEvent, flags) == 24 &&
                  offsetof(InputEvent, mouse_data) == 28,
              "word positions of the wire record");

// The packet command that wraps every input record.
constexpr int32_t kInputEventCommand = 1000;
// Every input packet: 3 bytes of command, 4 of byte-list head and length, the 32 record bytes.
constexpr size_t kInputPacketSize = 39;

// The host's callbacks (C calling convention). The data is valid only during the call.
typedef void(__cdecl* InputEventCallback)(const char* data, int length);
typedef void(__cdecl* JoystickEventCallback)(int kind, const char* data, int length);

}  // namespace input

#endif  // TINDREL_INPUT_EVENT_H_
