// How the stand-in media library reads the records that the player hands it, and the shapes of the
// callbacks that it calls. The player declares its own records; these are the library side's view
// of the same bytes. Fields are named by what they hold where the player fills them from its own
// data, and "offNN" by their offset in the 32-bit layout where they hold constants. The 64-bit
// test build keeps the same fields in the same order with natural alignment, which gives the same
// offsets up to the first pointer.
#ifndef TESTING_STAND_INS_ORVOSDK_RECORDS_H_
#define TESTING_STAND_INS_ORVOSDK_RECORDS_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace standin {

// 32-bit layout: 4-byte packing, or the 64-bit integers would round the sizes up to 8.
#pragma pack(push, 4)

struct JoinRoomParamsView {
  uint32_t off0;
  uint32_t off4;
  int32_t login_mode;
  int32_t app_id;
  int64_t session_id;
  int64_t session_id_2;
  int64_t uid;
  int64_t off40;
  int64_t off48;
  const char* off56;  // text
  const char* ua;
  const char* off64;  // text
  uint32_t off68;
  uint32_t off72;
  uint8_t is_debug;
  uint8_t off77[3];
  uint32_t off80;
};

struct DownlinkStreamParamsView {
  uint32_t off0;
  uint32_t off4;
  uint32_t off8;
  uint8_t off12;
  uint8_t off13[3];
  const char* off16;  // text
  const char* game_id;
  const char* game_type;
  uint32_t off28;
};

struct PublishStreamParamsView {
  int64_t live_id;
  uint8_t off8;
  uint8_t off9;
  uint8_t off10;
  uint8_t off11;
  uint32_t off12;
  uint32_t off16;
  uint16_t off20;
  uint16_t off22;
  const char* off24;  // text
  const char* off28;  // text
  const char* off32;  // text
};

struct CloudStreamTaskView {
  const char* type;
  const char* json;
};

#pragma pack(pop)

struct TsInfoItemView {
  uint32_t key;
  uint32_t value;
};
static_assert(sizeof(TsInfoItemView) == 8);

#if defined(__i386__)
static_assert(sizeof(JoinRoomParamsView) == 84);
static_assert(offsetof(JoinRoomParamsView, session_id) == 16);
static_assert(offsetof(JoinRoomParamsView, session_id_2) == 24);
static_assert(offsetof(JoinRoomParamsView, uid) == 32);
static_assert(offsetof(JoinRoomParamsView, off56) == 56);
static_assert(offsetof(JoinRoomParamsView, ua) == 60);
static_assert(offsetof(JoinRoomParamsView, off64) == 64);
static_assert(offsetof(JoinRoomParamsView, is_debug) == 76);
static_assert(offsetof(JoinRoomParamsView, off80) == 80);

static_assert(sizeof(DownlinkStreamParamsView) == 32);
static_assert(offsetof(DownlinkStreamParamsView, off12) == 12);
static_assert(offsetof(DownlinkStreamParamsView, off16) == 16);
static_assert(offsetof(DownlinkStreamParamsView, game_id) == 20);
static_assert(offsetof(DownlinkStreamParamsView, game_type) == 24);
static_assert(offsetof(DownlinkStreamParamsView, off28) == 28);

static_assert(sizeof(PublishStreamParamsView) == 36);
static_assert(offsetof(PublishStreamParamsView, off8) == 8);
static_assert(offsetof(PublishStreamParamsView, off12) == 12);
static_assert(offsetof(PublishStreamParamsView, off20) == 20);
static_assert(offsetof(PublishStreamParamsView, off22) == 22);
static_assert(offsetof(PublishStreamParamsView, off24) == 24);
static_assert(offsetof(PublishStreamParamsView, off32) == 32);

static_assert(sizeof(CloudStreamTaskView) == 8);
#else
// Natural alignment on x86_64: the same as the packed layout wherever a player could look.
static_assert(offsetof(JoinRoomParamsView, off56) == 56);
static_assert(offsetof(JoinRoomParamsView, ua) == 64);
static_assert(offsetof(JoinRoomParamsView, off64) == 72);
static_assert(offsetof(JoinRoomParamsView, off68) == 80);
static_assert(offsetof(JoinRoomParamsView, is_debug) == 88);
static_assert(offsetof(JoinRoomParamsView, off80) == 92);
static_assert(offsetof(DownlinkStreamParamsView, off16) == 16);
static_assert(offsetof(DownlinkStreamParamsView, game_type) == 32);
static_assert(offsetof(DownlinkStreamParamsView, off28) == 40);
static_assert(offsetof(PublishStreamParamsView, off24) == 24);
static_assert(offsetof(PublishStreamParamsView, off32) == 40);
#endif

// The callbacks, by the argument words that the library passes (on i686 a 64-bit value takes two
// words; the int64_t parameter gives that). Word 1 is always the user pointer given at
// registration.
using TsInfoCallback = void(WINAPI*)(void* user, uint32_t word2, uint32_t word3,
                                     const TsInfoItemView* items, uint32_t count);
using FpsCallback = void(WINAPI*)(void* user, uint32_t word2, int32_t fps);
using VideoPositionCallback = void(WINAPI*)(void* user, uint32_t word2, int32_t top, int32_t left,
                                            int32_t width, int32_t height);
using PublishReadyCallback = void(WINAPI*)(void* user, uint32_t word2, uint32_t word3,
                                           uint32_t word4, uint32_t word5, uint32_t word6);
using CloudStreamTaskResCallback = void(WINAPI*)(void* user, uint32_t word2, uint32_t word3,
                                                 uint32_t word4, uint32_t word5, uint32_t word6,
                                                 uint32_t word7);
using AudioDataCallback = void(WINAPI*)(void* user, uint32_t word2, int64_t value, uint32_t word5,
                                        uint32_t word6, uint32_t word7);
using VideoRequireAnIFrameCallback = void(WINAPI*)(void* user, uint32_t word2, int64_t value);
using PlayEventNoticeCallback = void(WINAPI*)(void* user, uint32_t word2, uint32_t word3,
                                              uint32_t word4, int32_t event);
using VurazErozSetConfigCallback = void(WINAPI*)(void* user, uint32_t word2, uint32_t word3,
                                                 uint32_t word4, const char* const* strings,
                                                 uint32_t count);

}  // namespace standin

#endif  // TESTING_STAND_INS_ORVOSDK_RECORDS_H_
