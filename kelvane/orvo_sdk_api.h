// What kelvane fixes of the media library orvosdk.dll: its 29 entry points (names, argument lists,
// results), the callbacks it calls and the records handed to it by pointer.
//
// Every entry point and every callback uses the WINAPI convention (the callee removes its
// arguments). Integers are 32-bit unless stated; stream ids are unsigned 64-bit; strings are
// NUL-terminated. Results the player never looks at are declared void.
//
// The records are laid out for the 32-bit build byte for byte (4-byte packing, 32-bit pointers);
// the x86_64 build keeps the same fields in the same order with 64-bit pointers. This header is
// self-contained so that a stand-in of the library can decode exactly what the player passes.
#ifndef KELVANE_ORVO_SDK_API_H_
#define KELVANE_ORVO_SDK_API_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace orvo {

#pragma pack(push, 4)

// Handed to KTMediaCAPI_JoinRoom. 84 bytes on i686.
struct JoinRoomParams {
  int32_t reserved_0;        // 0
  int32_t reserved_4;        // 0
  int32_t login_mode;        // the caller's login mode modulo 4 (3)
  int32_t app_id;
  int64_t session_id;
  int64_t session_id_again;  // the session id a second time
  int64_t uid;
  int64_t value_one;         // 1
  int64_t reserved_48;       // 0
  const char* scene;         // "pc_game_mix"
  const char* ua;
  const char* empty_text;    // ""
  int32_t reserved_68;       // 0
  int32_t reserved_72;       // 0
  uint8_t is_debug;          // 1 or 0
  uint8_t reserved_77[3];    // 0
  int32_t reserved_80;       // 0
};

// Handed to KTMediaCAPI_OpenOrvoDownlinkStream. 32 bytes on i686.
struct DownlinkStreamParams {
  int32_t reserved_0;       // 0
  int32_t value_101;        // 101
  int32_t reserved_8;       // 0
  uint8_t flag_one;         // 1
  uint8_t reserved_13[3];   // 0
  const char* empty_text;   // ""
  const char* game_id;
  const char* game_type;
  int32_t value_30000;      // 30000
};

// Handed to KTMediaCAPI_OpenOrvoPublishStream. 36 bytes on i686.
struct PublishStreamParams {
  int64_t live_id;
  uint8_t flag_one;          // 1
  uint8_t reserved_9;        // 0
  uint8_t reserved_10;       // 0
  uint8_t reserved_11;       // 0
  int32_t value_100;         // 100
  int32_t reserved_16;       // 0
  int16_t reserved_20;       // 0
  uint8_t reserved_22[2];    // 0
  const char* empty_text_1;  // ""
  const char* empty_text_2;  // ""
  const char* empty_text_3;  // ""
};

// One element of the task array of KTMediaCAPI_CloudStreamTaskModify.
struct CloudStreamTask {
  const char* type;  // "mix" or "repub"
  const char* json;  // the task's JSON document
};

// One ts-info key/value pair, as the library hands an array of them to the ts-info callback.
struct TsInfoItem {
  uint32_t key;
  uint32_t value;
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(JoinRoomParams) == 84, "JoinRoomParams is 84 bytes");
static_assert(offsetof(JoinRoomParams, login_mode) == 8, "");
static_assert(offsetof(JoinRoomParams, app_id) == 12, "");
static_assert(offsetof(JoinRoomParams, session_id) == 16, "");
static_assert(offsetof(JoinRoomParams, session_id_again) == 24, "");
static_assert(offsetof(JoinRoomParams, uid) == 32, "");
static_assert(offsetof(JoinRoomParams, value_one) == 40, "");
static_assert(offsetof(JoinRoomParams, reserved_48) == 48, "");
static_assert(offsetof(JoinRoomParams, scene) == 56, "");
static_assert(offsetof(JoinRoomParams, ua) == 60, "");
static_assert(offsetof(JoinRoomParams, empty_text) == 64, "");
static_assert(offsetof(JoinRoomParams, reserved_68) == 68, "");
static_assert(offsetof(JoinRoomParams, reserved_72) == 72, "");
static_assert(offsetof(JoinRoomParams, is_debug) == 76, "");
static_assert(offsetof(JoinRoomParams, reserved_80) == 80, "");

static_assert(sizeof(DownlinkStreamParams) == 32, "DownlinkStreamParams is 32 bytes");
static_assert(offsetof(DownlinkStreamParams, value_101) == 4, "");
static_assert(offsetof(DownlinkStreamParams, reserved_8) == 8, "");
static_assert(offsetof(DownlinkStreamParams, flag_one) == 12, "");
static_assert(offsetof(DownlinkStreamParams, empty_text) == 16, "");
static_assert(offsetof(DownlinkStreamParams, game_id) == 20, "");
static_assert(offsetof(DownlinkStreamParams, game_type) == 24, "");
static_assert(offsetof(DownlinkStreamParams, value_30000) == 28, "");

static_assert(sizeof(PublishStreamParams) == 36, "PublishStreamParams is 36 bytes");
static_assert(offsetof(PublishStreamParams, flag_one) == 8, "");
static_assert(offsetof(PublishStreamParams, value_100) == 12, "");
static_assert(offsetof(PublishStreamParams, reserved_16) == 16, "");
static_assert(offsetof(PublishStreamParams, reserved_20) == 20, "");
static_assert(offsetof(PublishStreamParams, empty_text_1) == 24, "");
static_assert(offsetof(PublishStreamParams, empty_text_2) == 28, "");
static_assert(offsetof(PublishStreamParams, empty_text_3) == 32, "");

static_assert(sizeof(CloudStreamTask) == 8, "CloudStreamTask is two 32-bit pointers");
#endif
static_assert(sizeof(TsInfoItem) == 8, "one ts-info item every 8 bytes");

// ---- Callbacks the library calls on its own threads --------------------------------------------
// The first argument is always the user pointer given at registration (the player window). Every
// other argument is one 32-bit word, except the 64-bit values, which take two words (low first).
// Words the player does not read are declared int32_t.
using TsInfoCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t, const TsInfoItem* items,
                                       uint32_t count);
using FpsCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t fps);
using VideoPositionCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t top, int32_t left,
                                              int32_t width, int32_t height);
using PublishReadyCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t, int32_t, int32_t,
                                             int32_t);
using CloudStreamTaskResCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t, int32_t, int32_t,
                                                   int32_t, int32_t);
using AudioDataCallbackFn = void(WINAPI*)(void* user, int32_t, int64_t value, int32_t, int32_t,
                                          int32_t);
using VideoRequireAnIFrameCallbackFn = void(WINAPI*)(void* user, int32_t, int64_t value);
using PlayEventNoticeCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t, int32_t,
                                                int32_t event);
using VurazErozSetConfigCallbackFn = void(WINAPI*)(void* user, int32_t, int32_t, int32_t,
                                                   const char* const* strings, uint32_t count);

// Play events the library reports; 0 is the one the player acts on (it shows the window).
using KTMEDIA_C_ENUM_PlayEvent = int32_t;

// ---- Entry points, in the order the player resolves them ---------------------------------------
// X(name, result, (argument types)) for each of the 29 slots.
#define ORVO_SDK_ENTRY_POINTS(X)                                                                  \
  X(KTMediaCAPI_Init2, bool,                                                                      \
    (const wchar_t* log_file, int32_t log_file_length, const wchar_t* log_dir,                   \
     int32_t log_dir_length, const wchar_t* data_dir, int32_t data_dir_length))                  \
  X(KTMediaCAPI_Uninit, void, ())                                                                 \
  X(KTMediaCAPI_JoinRoom, void, (const ::orvo::JoinRoomParams* params))                           \
  X(KTMediaCAPI_LeaveRoom, void, ())                                                              \
  X(KTMediaCAPI_NewStreamId, bool, (const char* stream_name, uint64_t* stream_id))                \
  X(KTMediaCAPI_SetVideoDecodeMode, void, (int32_t mode, HWND window))                            \
  X(KTMediaCAPI_OpenOrvoDownlinkStream, bool,                                                     \
    (const uint64_t* stream_id, int32_t value_one, const ::orvo::DownlinkStreamParams* params))   \
  X(KTMediaCAPI_CloseOrvoDownlinkStream, void, (uint64_t stream_id))                              \
  X(KTMediaCAPI_SetVideoRatio, bool, (int32_t mode, double ratio))                                \
  X(KTMediaCAPI_StartMicCaputre, void, (uint64_t stream_id))                                      \
  X(KTMediaCAPI_StopMicCaputre, void, (uint64_t stream_id))                                       \
  X(KTMediaCAPI_SetInputMute, void, (int32_t mute))                                               \
  X(KTMediaCAPI_SetAECEnabled, void, (int32_t enabled))                                           \
  X(KTMediaCAPI_StartEncodedAudioUpload, void,                                                    \
    (uint64_t stream_id, int32_t channels, int32_t sample_rate))                                  \
  X(KTMediaCAPI_StopEncodedAudioUpload, void, (uint64_t stream_id))                               \
  X(KTMediaCAPI_OpenOrvoPublishStream, bool,                                                      \
    (uint64_t stream_id, const ::orvo::PublishStreamParams* params))                              \
  X(KTMediaCAPI_CloseOrvoPublishStream, void, (uint64_t stream_id))                               \
  X(KTMediaCAPI_CloudStreamTaskModify, void,                                                      \
    (const char* source_stream, const ::orvo::CloudStreamTask* tasks, int32_t count,              \
     const char* config_json))                                                                    \
  X(KTMediaCAPI_VurazerozUpdateBitrate, void, (int32_t bitrate))                                  \
  X(KTMediaCAPI_SetOutputVolume, void, ())                                                        \
  X(KTMediaCAPI_SetCallback_TsInfo, void,                                                         \
    (void* user, int32_t zero, ::orvo::TsInfoCallbackFn callback))                                \
  X(KTMediaCAPI_SetCallback_Fps, void, (void* user, int32_t zero, ::orvo::FpsCallbackFn callback)) \
  X(KTMediaCAPI_SetCallback_VideoPosition, void,                                                  \
    (void* user, int32_t zero, ::orvo::VideoPositionCallbackFn callback))                         \
  X(KTMediaCAPI_SetCallback_PublishReady, void,                                                   \
    (void* user, int32_t zero, ::orvo::PublishReadyCallbackFn callback))                          \
  X(KTMediaCAPI_SetCallback_CloudStreamTaskRes, void,                                             \
    (void* user, int32_t zero, ::orvo::CloudStreamTaskResCallbackFn callback))                    \
  X(KTMediaCAPI_SetCallback_AudioData, void,                                                      \
    (void* user, int32_t zero, ::orvo::AudioDataCallbackFn callback))                             \
  X(KTMediaCAPI_SetCallback_VideoRequireAnIFrame, void,                                           \
    (void* user, int32_t zero, ::orvo::VideoRequireAnIFrameCallbackFn callback))                  \
  X(KTMediaCAPI_SetCallback_VurazErozSetConfig, void, ())                                         \
  X(KTMediaCAPI_SetCallback_PlayEventNotice, void,                                                \
    (void* user, int32_t zero, ::orvo::PlayEventNoticeCallbackFn callback))

// A function-pointer type per entry point: orvo::sdk::KTMediaCAPI_Init2_fn and so on.
namespace sdk {
#define ORVO_SDK_DECLARE_FN_TYPE(name, result, args) using name##_fn = result(WINAPI*) args;
ORVO_SDK_ENTRY_POINTS(ORVO_SDK_DECLARE_FN_TYPE)
#undef ORVO_SDK_DECLARE_FN_TYPE

// The entry points' names in slot order.
inline constexpr const char* kEntryPointNames[] = {
#define ORVO_SDK_ENTRY_NAME(name, result, args) #name,
    ORVO_SDK_ENTRY_POINTS(ORVO_SDK_ENTRY_NAME)
#undef ORVO_SDK_ENTRY_NAME
};
inline constexpr size_t kEntryPointCount = sizeof(kEntryPointNames) / sizeof(kEntryPointNames[0]);
static_assert(kEntryPointCount == 29, "the media library has 29 entry points");
}  // namespace sdk

}  // namespace orvo

#endif  // KELVANE_ORVO_SDK_API_H_
