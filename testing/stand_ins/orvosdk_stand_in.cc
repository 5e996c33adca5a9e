// Test stand-in for the media library orvosdk.dll: the 29 entry points with the player's arguments
// and results. Each call is recorded with the controller of the test (records decoded field by
// field, texts included) and answered as the test chose; the registered callbacks are called from
// the library's own threads when the test asks. The names are exported by a .def file.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvosdk_records.h"
#include "stand_in_channel.h"

namespace {

using standin::Answer;
using standin::Fields;
using standin::FireCommand;

// Indexes both g_registrations and the Info table, so the entries of Info must stay in this order;
// kCallbackCount sizes both.
enum CallbackIndex {
  kTsInfo,
  kFps,
  kVideoPosition,
  kPublishReady,
  kCloudStreamTaskRes,
  kAudioData,
  kVideoRequireAnIFrame,
  kVurazErozSetConfig,
  kPlayEventNotice,
  kCallbackCount
};

// name is what a fire request uses to pick the callback.
struct CallbackInfo {
  const char* name;
  // The argument words that a fire request may set, by name; the user pointer is never among them.
  std::vector<const char*> args;
};

// The table is heap-allocated and never freed, so it stays valid on the library's threads even
// during unload. index must lie in [0, kCallbackCount).
const CallbackInfo& Info(int index) {
  static const CallbackInfo* const kInfo = new CallbackInfo[kCallbackCount]{
      {"TsInfo", {"word2", "word3"}},
      {"Fps", {"word2", "fps"}},
      {"VideoPosition", {"word2", "top", "left", "width", "height"}},
      {"PublishReady", {"word2", "word3", "word4", "word5", "word6"}},
      {"CloudStreamTaskRes", {"word2", "word3", "word4", "word5", "word6", "word7"}},
      {"AudioData", {"word2", "value", "word5", "word6", "word7"}},
      {"VideoRequireAnIFrame", {"word2", "value"}},
      {"VurazErozSetConfig", {"word2", "word3", "word4"}},
      {"PlayEventNotice", {"word2", "word3", "word4", "event"}},
  };
  return kInfo[index];
}

// Searches linearly by exact name. -1 means no such callback, which Check turns into an error
// text.
int FindCallback(const std::string& name) {
  for (int i = 0; i < kCallbackCount; ++i) {
    if (name == Info(i).name) return i;
  }
  return -1;
}

// What each registration entry stored. Trivially destructible: nothing to tear down at unload.
struct Registration {
  // These are atomic because the player's thread stores them while fire requests read them on the
  // library's own threads.
  std::atomic<void*> user{nullptr};
  std::atomic<void*> callback{nullptr};
};
Registration g_registrations[kCallbackCount];

// Holds the next id that KTMediaCAPI_NewStreamId hands out when the test does not answer; each
// such call takes one and adds one.
std::atomic<uint64_t> g_next_auto_id{standin::kOfflineFirstStreamId};

class OrvoFireTarget : public standin::FireTarget {
 public:
  // Validates a fire request before any firing. An empty result means it may go ahead; otherwise
  // the text says why not. Every named argument, and the varied one, must be among the callback's
  // argument words.
  std::string Check(const FireCommand& command) override {
    int index = FindCallback(command.callback);
    if (index < 0) return "unknown callback " + command.callback;
    for (const auto& arg : command.args) {
      bool known = false;
      for (const char* name : Info(index).args) known = known || arg.first == name;
      if (!known) return "callback " + command.callback + " has no argument " + arg.first;
    }
    // A varied argument that is also set explicitly was already checked by the loop above.
    if (!command.vary_arg.empty() && !command.args.count(command.vary_arg)) {
      bool known = false;
      for (const char* name : Info(index).args) known = known || command.vary_arg == name;
      if (!known) return "callback " + command.callback + " has no argument " + command.vary_arg;
    }
    // The callback gets a pointer to exactly items.size() records, so a larger count from the test
    // is refused; the strings check below follows the same rule.
    if (index == kTsInfo && command.has_count_arg && command.count_arg > command.items.size()) {
      return "count above the number of items";
    }
    if (index == kVurazErozSetConfig && command.has_count_arg &&
        command.count_arg > command.strings.size()) {
      return "count above the number of strings";
    }
    // Firing needs a stored callback. FireOnce repeats this check because KTMediaCAPI_Uninit may
    // clear the slot in between.
    if (!g_registrations[index].callback.load()) return "not registered";
    return {};
  }

  // Makes one call of the registered callback with arguments taken from the command; t and i are
  // passed to FireCommand::Arg for every argument. Returns false when nothing is registered any
  // more, as after KTMediaCAPI_Uninit, or for an unknown index.
  bool FireOnce(const FireCommand& command, int t, int64_t i) override {
    int index = FindCallback(command.callback);
    void* callback = g_registrations[index].callback.load();
    if (!callback) return false;
    // null_user lets the test hand the callback a null user pointer instead of the registered one.
    void* user = command.null_user ? nullptr : g_registrations[index].user.load();
    // word keeps the low 32 bits of the value, so 0x100000005 becomes 5. int32 reads those bits as
    // signed, so 0xFFFFFFFF becomes -1.
    auto word = [&](const char* name) { return static_cast<uint32_t>(command.Arg(name, t, i)); };
    auto int32 = [&](const char* name) { return static_cast<int32_t>(command.Arg(name, t, i)); };
    void* raw = callback;
    switch (index) {
      case kTsInfo: {
        // The records live in this frame only for the duration of the call, and an empty list is
        // passed as null.
        std::vector<standin::TsInfoItemView> items;
        for (const auto& item : command.items) items.push_back({item.first, item.second});
        // An explicit count may be below the number of items (Check refused anything above), so
        // the test can send fewer than it built.
        uint32_t count =
            command.has_count_arg ? command.count_arg : static_cast<uint32_t>(items.size());
        reinterpret_cast<standin::TsInfoCallback>(raw)(
            user, word("word2"), word("word3"), items.empty() ? nullptr : items.data(), count);
        break;
      }
      case kFps:
        reinterpret_cast<standin::FpsCallback>(raw)(user, word("word2"), int32("fps"));
        break;
      case kVideoPosition:
        reinterpret_cast<standin::VideoPositionCallback>(raw)(
            user, word("word2"), int32("top"), int32("left"), int32("width"), int32("height"));
        break;
      case kPublishReady:
        reinterpret_cast<standin::PublishReadyCallback>(raw)(
            user, word("word2"), word("word3"), word("word4"), word("word5"), word("word6"));
        break;
      case kCloudStreamTaskRes:
        reinterpret_cast<standin::CloudStreamTaskResCallback>(raw)(
            user, word("word2"), word("word3"), word("word4"), word("word5"), word("word6"),
            word("word7"));
        break;
      case kAudioData:
        // value goes whole as a 64-bit argument, which fills two argument words on i686.
        reinterpret_cast<standin::AudioDataCallback>(raw)(user, word("word2"),
                                                          command.Arg("value", t, i), word("word5"),
                                                          word("word6"), word("word7"));
        break;
      case kVideoRequireAnIFrame:
        reinterpret_cast<standin::VideoRequireAnIFrameCallback>(raw)(user, word("word2"),
                                                                     command.Arg("value", t, i));
        break;
      case kVurazErozSetConfig: {
        std::vector<const char*> strings;
        // These pointers point into command.strings, which outlives this call; an empty list is
        // passed as null.
        for (const std::string& text : command.strings) strings.push_back(text.c_str());
        uint32_t count =
            command.has_count_arg ? command.count_arg : static_cast<uint32_t>(strings.size());
        reinterpret_cast<standin::VurazErozSetConfigCallback>(raw)(
            user, word("word2"), word("word3"), word("word4"),
            strings.empty() ? nullptr : strings.data(), count);
        break;
      }
      case kPlayEventNotice:
        reinterpret_cast<standin::PlayEventNoticeCallback>(raw)(user, word("word2"), word("word3"),
                                                                word("word4"), int32("event"));
        break;
      default:
        return false;
    }
    return true;
  }
};

// Both are function-local statics that are never deleted. The target is created first because the
// channel is given it at construction.
standin::Channel& TheChannel() {
  // Never destroyed: see Channel.
  static OrvoFireTarget* const target = new OrvoFireTarget;
  static standin::Channel* const channel = new standin::Channel("orvosdk", target);
  return *channel;
}

// Each entry point reports its call through here and gets back the test's answer.
Answer Record(const char* name, const Fields& fields) { return TheChannel().Call(name, fields); }

// A call the test did not answer succeeds, so a test only has to answer the calls it wants to
// fail.
bool Result(const Answer& answer) { return answer.answered ? answer.result : true; }

// Packs three bytes little-endian: {0x01, 0x02, 0x03} gives 0x030201.
uint64_t ThreeBytes(const uint8_t (&bytes)[3]) {
  return static_cast<uint64_t>(bytes[0]) | static_cast<uint64_t>(bytes[1]) << 8 |
         static_cast<uint64_t>(bytes[2]) << 16;
}

// Every SetCallback entry goes through here and replaces any earlier registration of the same
// callback. arg2 is recorded but not stored.
void Register(CallbackIndex index, const char* entry, void* user, int32_t arg2, void* callback) {
  // Stored before the call is recorded: once the test sees the registration, it can fire it.
  g_registrations[index].user = user;
  g_registrations[index].callback = callback;
  Record(entry, Fields().Pointer("user", user).Int("arg2", arg2).Pointer("callback", callback));
}

// Counts UTF-16 units up to the terminator; null counts as 0.
uint64_t WideUnits(const wchar_t* text) { return text ? wcslen(text) : 0; }

}  // namespace

extern "C" {

// Each passed length is recorded next to the units actually counted up to the terminator, so a
// test can compare the two.
bool WINAPI KTMediaCAPI_Init2(const wchar_t* log_file, int32_t log_file_len, const wchar_t* log_dir,
                              int32_t log_dir_len, const wchar_t* data_dir, int32_t data_dir_len) {
  Fields fields;
  fields.Wide("log_file", log_file).Int("log_file_len", log_file_len);
  fields.UInt("log_file_units", WideUnits(log_file));
  fields.Wide("log_dir", log_dir).Int("log_dir_len", log_dir_len);
  fields.UInt("log_dir_units", WideUnits(log_dir));
  fields.Wide("data_dir", data_dir).Int("data_dir_len", data_dir_len);
  fields.UInt("data_dir_units", WideUnits(data_dir));
  return Result(Record("KTMediaCAPI_Init2", fields));
}

void WINAPI KTMediaCAPI_Uninit() {
  // The library's own threads end here: running fire requests stop (their last calls are still
  // recorded), then the call itself, then the registrations go and the channel closes.
  standin::Channel& channel = TheChannel();
  channel.StopFiring();
  channel.Call("KTMediaCAPI_Uninit", Fields());
  // The slots are cleared after the call is recorded, so a fire request arriving later finds no
  // callback and FireOnce returns false.
  for (Registration& registration : g_registrations) {
    registration.callback = nullptr;
    registration.user = nullptr;
  }
  channel.Disconnect();
}

// A null record is recorded as a null field and is not read.
void WINAPI KTMediaCAPI_JoinRoom(const standin::JoinRoomParamsView* params) {
  Fields fields;
  if (!params) {
    fields.Null("params");
  } else {
    fields.UInt("off0", params->off0)
        .UInt("off4", params->off4)
        .Int("login_mode", params->login_mode)
        .Int("app_id", params->app_id)
        .Int("session_id", params->session_id)
        .Int("session_id_2", params->session_id_2)
        .Int("uid", params->uid)
        .Int("off40", params->off40)
        .Int("off48", params->off48)
        .Text("off56", params->off56)
        .Text("ua", params->ua)
        .Text("off64", params->off64)
        .UInt("off68", params->off68)
        .UInt("off72", params->off72)
        .UInt("is_debug", params->is_debug)
        .UInt("off77", ThreeBytes(params->off77))
        .UInt("off80", params->off80);
  }
  Record("KTMediaCAPI_JoinRoom", fields);
}

void WINAPI KTMediaCAPI_LeaveRoom() { Record("KTMediaCAPI_LeaveRoom", Fields()); }

// stream_id is both read (as id_before) and written. With no answer from the test, the call
// succeeds and writes the next automatic id: the first such call writes kOfflineFirstStreamId and
// the next one writes that value plus 1. An answer can leave the id untouched by not asking to
// write it.
bool WINAPI KTMediaCAPI_NewStreamId(const char* name, uint64_t* stream_id) {
  Fields fields;
  fields.Text("name", name);
  if (stream_id) {
    fields.UInt("id_before", *stream_id);
  } else {
    fields.Null("id_before");
  }
  Answer answer = Record("KTMediaCAPI_NewStreamId", fields);
  if (!answer.answered) {
    answer.result = true;
    answer.write_id = true;
    answer.id = g_next_auto_id++;
  }
  // Nothing is written through a null pointer, but the result still comes from the answer.
  if (stream_id && answer.write_id) *stream_id = answer.id;
  return answer.result;
}

void WINAPI KTMediaCAPI_SetVideoDecodeMode(int32_t mode, HWND window) {
  Record("KTMediaCAPI_SetVideoDecodeMode",
         Fields().Int("mode", mode).Pointer("window", reinterpret_cast<const void*>(window)));
}

// The id arrives by pointer here, while the close call takes it by value.
bool WINAPI KTMediaCAPI_OpenOrvoDownlinkStream(const uint64_t* stream_id, int32_t arg2,
                                               const standin::DownlinkStreamParamsView* params) {
  Fields fields;
  if (stream_id) {
    fields.UInt("stream_id", *stream_id);
  } else {
    fields.Null("stream_id");
  }
  fields.Int("arg2", arg2);
  if (!params) {
    fields.Null("params");
  } else {
    fields.UInt("off0", params->off0)
        .UInt("off4", params->off4)
        .UInt("off8", params->off8)
        .UInt("off12", params->off12)
        .UInt("off13", ThreeBytes(params->off13))
        .Text("off16", params->off16)
        .Text("game_id", params->game_id)
        .Text("game_type", params->game_type)
        .UInt("off28", params->off28);
  }
  return Result(Record("KTMediaCAPI_OpenOrvoDownlinkStream", fields));
}

void WINAPI KTMediaCAPI_CloseOrvoDownlinkStream(uint64_t stream_id) {
  Record("KTMediaCAPI_CloseOrvoDownlinkStream", Fields().UInt("stream_id", stream_id));
}

// Only this entry point records a double; its result defaults to success like the others.
bool WINAPI KTMediaCAPI_SetVideoRatio(int32_t mode, double ratio) {
  return Result(
      Record("KTMediaCAPI_SetVideoRatio", Fields().Int("mode", mode).Double("ratio", ratio)));
}

void WINAPI KTMediaCAPI_StartMicCaputre(uint64_t stream_id) {
  Record("KTMediaCAPI_StartMicCaputre", Fields().UInt("stream_id", stream_id));
}

void WINAPI KTMediaCAPI_StopMicCaputre(uint64_t stream_id) {
  Record("KTMediaCAPI_StopMicCaputre", Fields().UInt("stream_id", stream_id));
}

void WINAPI KTMediaCAPI_SetInputMute(int32_t mute) {
  Record("KTMediaCAPI_SetInputMute", Fields().Int("mute", mute));
}

void WINAPI KTMediaCAPI_SetAECEnabled(int32_t enabled) {
  Record("KTMediaCAPI_SetAECEnabled", Fields().Int("enabled", enabled));
}

void WINAPI KTMediaCAPI_StartEncodedAudioUpload(uint64_t stream_id, int32_t arg2, int32_t arg3) {
  Record("KTMediaCAPI_StartEncodedAudioUpload",
         Fields().UInt("stream_id", stream_id).Int("arg2", arg2).Int("arg3", arg3));
}

void WINAPI KTMediaCAPI_StopEncodedAudioUpload(uint64_t stream_id) {
  Record("KTMediaCAPI_StopEncodedAudioUpload", Fields().UInt("stream_id", stream_id));
}

bool WINAPI KTMediaCAPI_OpenOrvoPublishStream(uint64_t stream_id,
                                              const standin::PublishStreamParamsView* params) {
  Fields fields;
  fields.UInt("stream_id", stream_id);
  if (!params) {
    fields.Null("params");
  } else {
    fields.Int("live_id", params->live_id)
        .UInt("off8", params->off8)
        .UInt("off9", params->off9)
        .UInt("off10", params->off10)
        .UInt("off11", params->off11)
        .UInt("off12", params->off12)
        .UInt("off16", params->off16)
        .UInt("off20", params->off20)
        .UInt("off22", params->off22)
        .Text("off24", params->off24)
        .Text("off28", params->off28)
        .Text("off32", params->off32);
  }
  return Result(Record("KTMediaCAPI_OpenOrvoPublishStream", fields));
}

void WINAPI KTMediaCAPI_CloseOrvoPublishStream(uint64_t stream_id) {
  Record("KTMediaCAPI_CloseOrvoPublishStream", Fields().UInt("stream_id", stream_id));
}

void WINAPI KTMediaCAPI_CloudStreamTaskModify(const char* source,
                                              const standin::CloudStreamTaskView* tasks,
                                              int32_t count, const char* config) {
  // At most this many tasks are decoded, whatever the count says.
  constexpr int32_t kMaxTasks = 8;
  Fields fields;
  fields.Text("source", source);
  if (!tasks) {
    fields.Null("tasks");
  } else {
    // Fields are named task0_type, task0_json, task1_type and so on. With a count of 10 only tasks
    // 0 to 7 are read, and a zero or negative count reads none.
    for (int32_t i = 0; i < count && i < kMaxTasks; ++i) {
      std::string type = "task" + std::to_string(i) + "_type";
      std::string json = "task" + std::to_string(i) + "_json";
      fields.Text(type.c_str(), tasks[i].type).Text(json.c_str(), tasks[i].json);
    }
  }
  // count is recorded as passed, even when it exceeds kMaxTasks or tasks is null.
  fields.Int("count", count).Text("config", config);
  Record("KTMediaCAPI_CloudStreamTaskModify", fields);
}

void WINAPI KTMediaCAPI_VurazerozUpdateBitrate(uint32_t bitrate) {
  Record("KTMediaCAPI_VurazerozUpdateBitrate", Fields().UInt("bitrate", bitrate));
}

void WINAPI KTMediaCAPI_SetOutputVolume(int32_t volume) {
  Record("KTMediaCAPI_SetOutputVolume", Fields().Int("volume", volume));
}

// Stores the user pointer and callback in slot kTsInfo; only the registrations below fill the
// other slots.
void WINAPI KTMediaCAPI_SetCallback_TsInfo(void* user, int32_t arg2, void* callback) {
  Register(kTsInfo, "KTMediaCAPI_SetCallback_TsInfo", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_Fps(void* user, int32_t arg2, void* callback) {
  Register(kFps, "KTMediaCAPI_SetCallback_Fps", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_VideoPosition(void* user, int32_t arg2, void* callback) {
  Register(kVideoPosition, "KTMediaCAPI_SetCallback_VideoPosition", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_PublishReady(void* user, int32_t arg2, void* callback) {
  Register(kPublishReady, "KTMediaCAPI_SetCallback_PublishReady", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_CloudStreamTaskRes(void* user, int32_t arg2, void* callback) {
  Register(kCloudStreamTaskRes, "KTMediaCAPI_SetCallback_CloudStreamTaskRes", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_AudioData(void* user, int32_t arg2, void* callback) {
  Register(kAudioData, "KTMediaCAPI_SetCallback_AudioData", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_VideoRequireAnIFrame(void* user, int32_t arg2, void* callback) {
  Register(kVideoRequireAnIFrame, "KTMediaCAPI_SetCallback_VideoRequireAnIFrame", user, arg2,
           callback);
}

void WINAPI KTMediaCAPI_SetCallback_VurazErozSetConfig(void* user, int32_t arg2, void* callback) {
  Register(kVurazErozSetConfig, "KTMediaCAPI_SetCallback_VurazErozSetConfig", user, arg2, callback);
}

void WINAPI KTMediaCAPI_SetCallback_PlayEventNotice(void* user, int32_t arg2, void* callback) {
  Register(kPlayEventNotice, "KTMediaCAPI_SetCallback_PlayEventNotice", user, arg2, callback);
}

}  // extern "C"

// Does nothing at attach or detach; the channel is disconnected by KTMediaCAPI_Uninit instead.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
