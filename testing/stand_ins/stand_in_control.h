// Test side of the stand-in libraries (orvosdk.dll, Dravik.dll): a controller that answers their
// calls, records them, and makes the media library call its registered callbacks.
//
// The controller serves a named pipe. A process that loads a stand-in finds it through the
// environment variable ORVO_STANDIN_CONTROL (pass EnvironmentBlock() to CreateProcessW, or call
// ExportToProcess() before starting the child or, in-process, before the first entry call). Each
// stand-in connects on its first entry call. Every entry call is a round trip: it is on Calls()
// before the entry returns to its caller, and its answer is the one set here when it arrived.
//
//   standin::StandInController control;
//   control.SetNewStreamIdAnswer({true, 77});
//   control.SetOpenDownlinkResult(false);
//   StartChild(control.EnvironmentBlock());
//   auto open = control.WaitForCall(standin::entry::kOpenOrvoDownlinkStream);
//   ASSERT_TRUE(open);
//   EXPECT_EQ(open->Text("game_id"), "g-1");
//   EXPECT_EQ(open->UInt("stream_id"), 77u);
//   control.WaitForCall(standin::entry::kSetCallbackFps);
//   EXPECT_TRUE(control.FireFps(60).ok);
//   EXPECT_TRUE(control.Fire(standin::FireSpec(standin::Callback::kFps)
//                                .Threads(4).Count(5000).Vary("fps", 100000, 1)).ok);
//
// Field names of the records: the arguments by name ("stream_id", "name", "bitrate", "mode",
// "ratio", "user", "arg2", "callback"...), the records' fields by what the player puts there
// ("login_mode", "app_id", "session_id", "session_id_2", "uid", "ua", "is_debug", "game_id",
// "game_type", "live_id") and "offNN" (offset in the 32-bit layout) where the player puts
// constants; pointed-to texts are text fields; a null pointer is a null field. Calls with a
// result get "result" (1 or 0) appended; KTMediaCAPI_NewStreamId also "id_written" (or null).
// Describe() shows a whole call: EXPECT_EQ(call.Describe(), "KTMediaCAPI_LeaveRoom()").
#ifndef TESTING_STAND_INS_STAND_IN_CONTROL_H_
#define TESTING_STAND_INS_STAND_IN_CONTROL_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

inline constexpr std::chrono::milliseconds kDefaultWait{10000};
// The first id that KTMediaCAPI_NewStreamId writes when no id was chosen: above 32 bits, so that
// a caller that keeps only the low word is caught.
inline constexpr uint64_t kFirstAutoStreamId = 0x100000001ull;
inline constexpr std::chrono::milliseconds kDefaultFireWait{60000};

// Entry point names.
namespace entry {
inline constexpr char kInit2[] = "KTMediaCAPI_Init2";
inline constexpr char kUninit[] = "KTMediaCAPI_Uninit";
inline constexpr char kJoinRoom[] = "KTMediaCAPI_JoinRoom";
inline constexpr char kLeaveRoom[] = "KTMediaCAPI_LeaveRoom";
inline constexpr char kNewStreamId[] = "KTMediaCAPI_NewStreamId";
inline constexpr char kSetVideoDecodeMode[] = "KTMediaCAPI_SetVideoDecodeMode";
inline constexpr char kOpenOrvoDownlinkStream[] = "KTMediaCAPI_OpenOrvoDownlinkStream";
inline constexpr char kCloseOrvoDownlinkStream[] = "KTMediaCAPI_CloseOrvoDownlinkStream";
inline constexpr char kSetVideoRatio[] = "KTMediaCAPI_SetVideoRatio";
inline constexpr char kStartMicCaputre[] = "KTMediaCAPI_StartMicCaputre";
inline constexpr char kStopMicCaputre[] = "KTMediaCAPI_StopMicCaputre";
inline constexpr char kSetInputMute[] = "KTMediaCAPI_SetInputMute";
inline constexpr char kSetAECEnabled[] = "KTMediaCAPI_SetAECEnabled";
inline constexpr char kStartEncodedAudioUpload[] = "KTMediaCAPI_StartEncodedAudioUpload";
inline constexpr char kStopEncodedAudioUpload[] = "KTMediaCAPI_StopEncodedAudioUpload";
inline constexpr char kOpenOrvoPublishStream[] = "KTMediaCAPI_OpenOrvoPublishStream";
inline constexpr char kCloseOrvoPublishStream[] = "KTMediaCAPI_CloseOrvoPublishStream";
inline constexpr char kCloudStreamTaskModify[] = "KTMediaCAPI_CloudStreamTaskModify";
inline constexpr char kVurazerozUpdateBitrate[] = "KTMediaCAPI_VurazerozUpdateBitrate";
inline constexpr char kSetOutputVolume[] = "KTMediaCAPI_SetOutputVolume";
inline constexpr char kSetCallbackTsInfo[] = "KTMediaCAPI_SetCallback_TsInfo";
inline constexpr char kSetCallbackFps[] = "KTMediaCAPI_SetCallback_Fps";
inline constexpr char kSetCallbackVideoPosition[] = "KTMediaCAPI_SetCallback_VideoPosition";
inline constexpr char kSetCallbackPublishReady[] = "KTMediaCAPI_SetCallback_PublishReady";
inline constexpr char kSetCallbackCloudStreamTaskRes[] =
    "KTMediaCAPI_SetCallback_CloudStreamTaskRes";
inline constexpr char kSetCallbackAudioData[] = "KTMediaCAPI_SetCallback_AudioData";
inline constexpr char kSetCallbackVideoRequireAnIFrame[] =
    "KTMediaCAPI_SetCallback_VideoRequireAnIFrame";
inline constexpr char kSetCallbackVurazErozSetConfig[] =
    "KTMediaCAPI_SetCallback_VurazErozSetConfig";
inline constexpr char kSetCallbackPlayEventNotice[] = "KTMediaCAPI_SetCallback_PlayEventNotice";
inline constexpr char kDravikInit[] = "Dravik_Init";
inline constexpr char kDravikUnInit[] = "Dravik_UnInit";
}  // namespace entry

// The media library's 29 entry points in slot order (slot 1 first).
inline constexpr std::array<std::string_view, 29> kOrvoEntries = {
    entry::kInit2,
    entry::kUninit,
    entry::kJoinRoom,
    entry::kLeaveRoom,
    entry::kNewStreamId,
    entry::kSetVideoDecodeMode,
    entry::kOpenOrvoDownlinkStream,
    entry::kCloseOrvoDownlinkStream,
    entry::kSetVideoRatio,
    entry::kStartMicCaputre,
    entry::kStopMicCaputre,
    entry::kSetInputMute,
    entry::kSetAECEnabled,
    entry::kStartEncodedAudioUpload,
    entry::kStopEncodedAudioUpload,
    entry::kOpenOrvoPublishStream,
    entry::kCloseOrvoPublishStream,
    entry::kCloudStreamTaskModify,
    entry::kVurazerozUpdateBitrate,
    entry::kSetOutputVolume,
    entry::kSetCallbackTsInfo,
    entry::kSetCallbackFps,
    entry::kSetCallbackVideoPosition,
    entry::kSetCallbackPublishReady,
    entry::kSetCallbackCloudStreamTaskRes,
    entry::kSetCallbackAudioData,
    entry::kSetCallbackVideoRequireAnIFrame,
    entry::kSetCallbackVurazErozSetConfig,
    entry::kSetCallbackPlayEventNotice,
};

// Module names in the records.
inline constexpr char kOrvoModule[] = "orvosdk";
inline constexpr char kDravikModule[] = "Dravik";

// One argument or record field of a call.
struct Field {
  enum class Kind { kInt, kUInt, kDouble, kText, kNull };
  std::string name;
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0.0;
  std::string text;  // the bytes of a text field, as received

  // Decimal numbers, doubles with 17 significant digits, texts in double quotes with \" \\ and
  // \xNN (bytes below 0x20 and from 0x7f) escaped, null as null.
  std::string ToString() const;
};

// One entry call as the stand-in received it.
struct CallRecord {
  uint64_t seq = 0;    // arrival order at the controller, over all libraries and processes
  std::string module;  // kOrvoModule or kDravikModule
  std::string name;    // the entry point
  uint32_t pid = 0;    // the calling process
  uint32_t tid = 0;    // the calling thread
  std::vector<Field> fields;

  // The accessors throw std::out_of_range naming the call when the field is missing or of
  // another kind (a test then fails with that message).
  const Field& Get(std::string_view field) const;
  bool Has(std::string_view field) const;
  int64_t Int(std::string_view field) const;    // an integer field (signed or unsigned) as int64
  uint64_t UInt(std::string_view field) const;  // an integer field as uint64
  double Double(std::string_view field) const;
  const std::string& Text(std::string_view field) const;
  bool IsNull(std::string_view field) const;
  // "Name(a=1, b=\"x\", c=null)"
  std::string Describe() const;
};

// The answer of KTMediaCAPI_NewStreamId: its result, and the id that it writes. Without an id a
// true answer writes the next automatic id (kFirstAutoStreamId upwards, see SetNextAutoStreamId)
// and a false one writes nothing; with an id that id is written either way.
struct NewStreamIdAnswer {
  bool ok = true;
  std::optional<uint64_t> id;
};

enum class Callback {
  kTsInfo,
  kFps,
  kVideoPosition,
  kPublishReady,
  kCloudStreamTaskRes,
  kAudioData,
  kVideoRequireAnIFrame,
  kVurazErozSetConfig,
  kPlayEventNotice,
};
const char* CallbackName(Callback callback);

// A request to call one registered callback from threads of the media library's own. The
// argument words by name; the user pointer (word 1) is the registered one unless NullUser():
//   TsInfo               word2, word3; Items() give the item array and the count word
//   Fps                  word2, fps
//   VideoPosition        word2, top, left, width, height
//   PublishReady         word2 .. word6
//   CloudStreamTaskRes   word2 .. word7
//   AudioData            word2, value (64-bit, words 3 and 4), word5, word6, word7
//   VideoRequireAnIFrame word2, value (64-bit, words 3 and 4)
//   VurazErozSetConfig   word2, word3, word4; Strings() give the string array and the count
//   PlayEventNotice      word2, word3, word4, event
// Words not set are 0. An empty item or string list is passed as a null pointer.
struct FireSpec {
  explicit FireSpec(Callback c) : callback(c) {}
  FireSpec& Arg(const std::string& name, int64_t value) {
    args[name] = value;
    return *this;
  }
  FireSpec& Threads(int n) {
    threads = n;
    return *this;
  }
  FireSpec& Count(int64_t n) {
    count = n;
    return *this;
  }
  FireSpec& NullUser(bool null = true) {
    null_user = null;
    return *this;
  }
  FireSpec& Items(std::vector<std::pair<uint32_t, uint32_t>> list) {
    items = std::move(list);
    return *this;
  }
  FireSpec& Strings(std::vector<std::string> list) {
    strings = std::move(list);
    return *this;
  }
  // The count word instead of the list's size (at most that size).
  FireSpec& CountWord(uint32_t n) {
    count_word = n;
    return *this;
  }
  // Call i of thread t passes args[name] + t * thread_stride + i * step for `name`.
  FireSpec& Vary(const std::string& name, int64_t thread_stride, int64_t step) {
    vary_arg = name;
    vary_thread_stride = thread_stride;
    vary_step = step;
    return *this;
  }

  Callback callback;
  int threads = 1;    // 1 to 64, started together
  int64_t count = 1;  // calls per thread
  bool null_user = false;
  std::map<std::string, int64_t> args;
  std::vector<std::pair<uint32_t, uint32_t>> items;
  std::vector<std::string> strings;
  std::optional<uint32_t> count_word;
  std::string vary_arg;
  int64_t vary_thread_stride = 0;
  int64_t vary_step = 0;
};

struct FireResult {
  bool ok = false;     // the request ran (the callback was registered)
  std::string error;   // why not: "not registered", "timed out", "no orvosdk connected"...
  int64_t events = 0;  // calls made, over all threads
  std::vector<uint32_t> thread_ids;  // the library's threads that made them
  bool stopped = false;              // ended early by KTMediaCAPI_Uninit
  int64_t elapsed_us = 0;            // from the threads' common start to the last one's end
};

struct ConnectionInfo {
  std::string module;
  uint32_t pid = 0;
  std::string path;  // the stand-in's file, UTF-8
  bool open = false;
};

class StandInController {
 public:
  // Creates the pipe (a name unique to this process and object) and serves it at once.
  StandInController();
  // Closes every connection: stand-ins still loaded answer with their defaults from then on.
  ~StandInController();
  StandInController(const StandInController&) = delete;
  StandInController& operator=(const StandInController&) = delete;

  const std::wstring& pipe_name() const;
  // L"ORVO_STANDIN_CONTROL=<pipe name>"
  std::wstring EnvironmentEntry() const;
  // This process's environment with ORVO_STANDIN_CONTROL set (and each "NAME=value" of `extra`,
  // replacing a variable of that name), as a double-NUL-terminated block for CreateProcessW with
  // CREATE_UNICODE_ENVIRONMENT.
  std::wstring EnvironmentBlock(const std::vector<std::wstring>& extra = {}) const;
  // Sets ORVO_STANDIN_CONTROL in this process (children started with a null environment
  // inherit it; a stand-in loaded here reads it on its first call after loading or after
  // KTMediaCAPI_Uninit / Dravik_UnInit).
  void ExportToProcess() const;
  static void RemoveFromProcess();

  // ---- Answers (each applies from the next call that arrives) ----
  // Standing results of the entries with a boolean result (true until set).
  void SetInit2Result(bool result);
  void SetOpenDownlinkResult(bool result);
  void SetOpenPublishResult(bool result);
  void SetVideoRatioResult(bool result);
  // The same for any of those four entries by name.
  void SetResult(std::string_view entry_name, bool result);
  // One-shot results, used in order before the standing one.
  void QueueResult(std::string_view entry_name, bool result);
  void SetNewStreamIdAnswer(NewStreamIdAnswer answer);
  void QueueNewStreamIdAnswer(NewStreamIdAnswer answer);
  void SetNextAutoStreamId(uint64_t id);
  // Calls of `entry_name` are recorded at once but answered (so return to their caller) only
  // when released; a stand-in gives up waiting after 20 s (ORVO_STANDIN_TIMEOUT_MS).
  void HoldCalls(std::string_view entry_name);
  void ReleaseCalls(std::string_view entry_name);

  // ---- Calls ----
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> Calls(std::string_view name) const;
  // Names in arrival order; `module` empty for all libraries.
  std::vector<std::string> CallNames(std::string_view module = {}) const;
  // Calls with seq above `seq`; LastSeq() is the seq of the latest call (0 for none).
  std::vector<CallRecord> CallsSince(uint64_t seq) const;
  uint64_t LastSeq() const;
  // The `occurrence`-th call (1 = first) of `name`, waiting up to `timeout` for it.
  std::optional<CallRecord> WaitForCall(std::string_view name,
                                        std::chrono::milliseconds timeout = kDefaultWait,
                                        size_t occurrence = 1) const;
  bool WaitForCallCount(std::string_view name, size_t count,
                        std::chrono::milliseconds timeout = kDefaultWait) const;

  // ---- Connections ----
  std::vector<ConnectionInfo> Connections() const;
  bool WaitForConnection(std::string_view module,
                         std::chrono::milliseconds timeout = kDefaultWait) const;
  // True once a connection of `module` was made and none is open any more.
  bool WaitForDisconnection(std::string_view module,
                            std::chrono::milliseconds timeout = kDefaultWait) const;

  // ---- Callbacks ----
  // Sent to the newest open orvosdk connection; returns a ticket for WaitFire.
  uint64_t FireAsync(const FireSpec& spec);
  FireResult WaitFire(uint64_t ticket, std::chrono::milliseconds timeout = kDefaultFireWait);
  FireResult Fire(const FireSpec& spec, std::chrono::milliseconds timeout = kDefaultFireWait);

  FireResult FireTsInfo(std::vector<std::pair<uint32_t, uint32_t>> items);
  FireResult FireFps(int32_t fps);
  FireResult FireVideoPosition(int32_t top, int32_t left, int32_t width, int32_t height);
  FireResult FirePublishReady(bool null_user = false);
  FireResult FireCloudStreamTaskRes();
  FireResult FireAudioData(int64_t value, int threads = 1, int64_t count = 1);
  FireResult FireVideoRequireAnIFrame(int64_t value);
  FireResult FireVurazErozSetConfig(std::vector<std::string> strings);
  FireResult FirePlayEvent(int32_t event, bool null_user = false);

  // Messages that could not be understood, and requests that went nowhere.
  std::vector<std::string> Errors() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Helpers for tests that start a program with the stand-ins ----

// The folder of this process's executable, with a trailing backslash.
std::wstring ExecutableFolder();
// A path as the build system wrote it (a Linux path under Wine: "/x/y" becomes "Z:\x\y"), wide.
std::wstring ToWindowsPath(std::string_view path);
// Lays out a program folder: `dir`\<name of exe>, `dir`\orvosdk\orvosdk.dll and `dir`\Dravik.dll
// (creating the folders); an empty path leaves that file out. False when a copy fails.
bool LayOutProgramFolder(const std::wstring& dir, const std::wstring& exe,
                         const std::wstring& orvosdk_dll, const std::wstring& dravik_dll);

}  // namespace standin

#endif  // TESTING_STAND_INS_STAND_IN_CONTROL_H_
