// The stand-in libraries driven as the player drives them: loaded with LoadLibraryExW, entries
// resolved by name, records laid out byte by byte, and checked through the controller.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_control.h"
#include "testing/test_host/child_process.h"

namespace {

using standin::Callback;
using standin::CallRecord;
using standin::FireSpec;
using standin::StandInController;
namespace entry = standin::entry;

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// ExecutableFolder() already ends in a backslash, so `target` is appended directly. For example,
// StandInPath(L"dravik_stand_in", L"Dravik.dll") gives <exe folder>dravik_stand_in\Dravik.dll.
std::wstring StandInPath(const wchar_t* target, const wchar_t* file = L"orvosdk.dll") {
  return standin::ExecutableFolder() + target + L"\\" + file;
}

// GetProcAddress yields a FARPROC. It passes through void* on its way to the typed pointer, and
// the result is null when the export is absent, which callers test for.
template <typename T>
T Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Gives the pointer as a decimal number, the form in which the records show pointer arguments. For
// example, the child's user pointer 0x5150 appears as user=20816.
std::string Address(const void* pointer) {
  return std::to_string(reinterpret_cast<uintptr_t>(pointer));
}

// ---- Records as a player lays them out: the 32-bit offsets, or natural alignment on x86_64 ----

constexpr bool k64 = sizeof(void*) == 8;

// Offsets from 56 on depend on pointer size: each const char* takes 4 bytes on 32-bit and 8 on
// x86_64, and what follows is pushed along with natural alignment. The offNN names keep their
// 32-bit offsets even where the field sits elsewhere on x86_64.
struct JoinLayout {
  size_t off56, ua, off64, off68, off72, is_debug, off77, off80, size;
};
// On x86_64, off56 is 56..63, ua 64..71, off64 72..79, then off68 and off72 are uint32 at 80 and
// 84. is_debug is a byte at 88, off77 starts at 89, and off80 is a uint32 at 92, for 96 bytes in
// all. On 32-bit the same fields keep the offsets their names give.
constexpr JoinLayout kJoin = k64 ? JoinLayout{56, 64, 72, 80, 84, 88, 89, 92, 96}
                                 : JoinLayout{56, 60, 64, 68, 72, 76, 77, 80, 84};
struct DownlinkLayout {
  size_t off16, game_id, game_type, off28, size;
};
// The first 16 bytes are fixed-size fields in both layouts. They are followed by three pointers
// and a uint32: 16/24/32 and 40 on x86_64 (size 48), 16/20/24 and 28 on 32-bit (size 32).
constexpr DownlinkLayout kDownlink =
    k64 ? DownlinkLayout{16, 24, 32, 40, 48} : DownlinkLayout{16, 20, 24, 28, 32};
struct PublishLayout {
  size_t off24, off28, off32, size;
};
// Three pointers follow 24 fixed bytes. They are 8 bytes apart on x86_64 and 4 apart on 32-bit.
constexpr PublishLayout kPublish =
    k64 ? PublishLayout{24, 32, 40, 48} : PublishLayout{24, 28, 32, 36};

// A zero-filled byte buffer into which tests write raw values at chosen offsets. Any byte not
// written stays 0, so an unset field reads as 0 or a null pointer.
class RecordBytes {
 public:
  // The size is rounded up to whole 8-byte words: 84 gives 11 words, i.e. 88 bytes. Callers must
  // keep offset + sizeof(T) within that rounded size.
  explicit RecordBytes(size_t size) : words_((size + 7) / 8, 0) {}
  template <typename T>
  RecordBytes& Put(size_t offset, T value) {
    // memcpy lets a value land at any offset, including unaligned ones such as the byte at off77
    // on x86_64, without an aliasing or alignment cast.
    std::memcpy(reinterpret_cast<char*>(words_.data()) + offset, &value, sizeof value);
    return *this;
  }
  // The pointer handed to an entry as its record. It stays valid for as long as this object lives.
  const void* data() const { return words_.data(); }

 private:
  std::vector<uint64_t> words_;  // 8-byte aligned like the player's record
};

// ---- The media library's entries, as the player declares them ----

struct OrvoApi {
  using SetCallbackFn = void(WINAPI*)(void*, int32_t, void*);

  // Null until Load succeeds and again after Unload. Unload and the unload test both use this to
  // tell whether FreeLibrary is still owed.
  HMODULE module = nullptr;
  // Every entry pointer is null until Load. One stays null when its export is absent, since Load
  // does not fail on a missing entry.
  bool(WINAPI* Init2)(const wchar_t*, int32_t, const wchar_t*, int32_t, const wchar_t*,
                      int32_t) = nullptr;
  void(WINAPI* Uninit)() = nullptr;
  void(WINAPI* JoinRoom)(const void*) = nullptr;
  void(WINAPI* LeaveRoom)() = nullptr;
  bool(WINAPI* NewStreamId)(const char*, uint64_t*) = nullptr;
  void(WINAPI* SetVideoDecodeMode)(int32_t, HWND) = nullptr;
  bool(WINAPI* OpenOrvoDownlinkStream)(const uint64_t*, int32_t, const void*) = nullptr;
  void(WINAPI* CloseOrvoDownlinkStream)(uint64_t) = nullptr;
  bool(WINAPI* SetVideoRatio)(int32_t, double) = nullptr;
  void(WINAPI* StartMicCaputre)(uint64_t) = nullptr;
  void(WINAPI* StopMicCaputre)(uint64_t) = nullptr;
  void(WINAPI* SetInputMute)(int32_t) = nullptr;
  void(WINAPI* SetAECEnabled)(int32_t) = nullptr;
  void(WINAPI* StartEncodedAudioUpload)(uint64_t, int32_t, int32_t) = nullptr;
  void(WINAPI* StopEncodedAudioUpload)(uint64_t) = nullptr;
  bool(WINAPI* OpenOrvoPublishStream)(uint64_t, const void*) = nullptr;
  void(WINAPI* CloseOrvoPublishStream)(uint64_t) = nullptr;
  void(WINAPI* CloudStreamTaskModify)(const char*, const void*, int32_t, const char*) = nullptr;
  void(WINAPI* VurazerozUpdateBitrate)(uint32_t) = nullptr;
  void(WINAPI* SetOutputVolume)(int32_t) = nullptr;
  // Indexed in Callback enum order, which matches kOrvoEntries[20..28] (slots 21 to 29). Register
  // and the tests index by static_cast<int>(Callback).
  SetCallbackFn set_callback[9] = {};  // slots 21 to 29

  // Returns false only when the DLL itself cannot be loaded. An absent export leaves its pointer
  // null and still returns true.
  bool Load(const std::wstring& path) {
    module = LoadLibraryExW(path.c_str(), nullptr, kSearchFlags);
    if (!module) return false;
    Init2 = Resolve<decltype(Init2)>(module, entry::kInit2);
    Uninit = Resolve<decltype(Uninit)>(module, entry::kUninit);
    JoinRoom = Resolve<decltype(JoinRoom)>(module, entry::kJoinRoom);
    LeaveRoom = Resolve<decltype(LeaveRoom)>(module, entry::kLeaveRoom);
    NewStreamId = Resolve<decltype(NewStreamId)>(module, entry::kNewStreamId);
    SetVideoDecodeMode = Resolve<decltype(SetVideoDecodeMode)>(module, entry::kSetVideoDecodeMode);
    OpenOrvoDownlinkStream =
        Resolve<decltype(OpenOrvoDownlinkStream)>(module, entry::kOpenOrvoDownlinkStream);
    CloseOrvoDownlinkStream =
        Resolve<decltype(CloseOrvoDownlinkStream)>(module, entry::kCloseOrvoDownlinkStream);
    SetVideoRatio = Resolve<decltype(SetVideoRatio)>(module, entry::kSetVideoRatio);
    StartMicCaputre = Resolve<decltype(StartMicCaputre)>(module, entry::kStartMicCaputre);
    StopMicCaputre = Resolve<decltype(StopMicCaputre)>(module, entry::kStopMicCaputre);
    SetInputMute = Resolve<decltype(SetInputMute)>(module, entry::kSetInputMute);
    SetAECEnabled = Resolve<decltype(SetAECEnabled)>(module, entry::kSetAECEnabled);
    StartEncodedAudioUpload =
        Resolve<decltype(StartEncodedAudioUpload)>(module, entry::kStartEncodedAudioUpload);
    StopEncodedAudioUpload =
        Resolve<decltype(StopEncodedAudioUpload)>(module, entry::kStopEncodedAudioUpload);
    OpenOrvoPublishStream =
        Resolve<decltype(OpenOrvoPublishStream)>(module, entry::kOpenOrvoPublishStream);
    CloseOrvoPublishStream =
        Resolve<decltype(CloseOrvoPublishStream)>(module, entry::kCloseOrvoPublishStream);
    CloudStreamTaskModify =
        Resolve<decltype(CloudStreamTaskModify)>(module, entry::kCloudStreamTaskModify);
    VurazerozUpdateBitrate =
        Resolve<decltype(VurazerozUpdateBitrate)>(module, entry::kVurazerozUpdateBitrate);
    SetOutputVolume = Resolve<decltype(SetOutputVolume)>(module, entry::kSetOutputVolume);
    // The nine SetCallback entries are taken by slot from kOrvoEntries rather than by name one by
    // one. The string_view is copied into a std::string so GetProcAddress gets a NUL-terminated
    // name.
    for (int i = 0; i < 9; ++i) {
      set_callback[i] =
          Resolve<SetCallbackFn>(module, std::string(standin::kOrvoEntries[20 + i]).c_str());
    }
    return true;
  }

  void Register(Callback callback, void* user, void* function) {
    set_callback[static_cast<int>(callback)](user, 0, function);
  }

  // As the player ends: uninitialise, then free.
  void Unload() {
    // The null check lets Unload run twice, for example from a test and then from TearDown. It
    // also lets it run after a test has already freed the module itself, without calling Uninit
    // again.
    if (!module) return;
    Uninit();
    FreeLibrary(module);
    module = nullptr;
  }
};

// ---- Callbacks as the player declares them: what they saw, as text ----

int g_user_marker;  // its address is the user pointer of every registration

// What one callback invocation printed, plus the OS thread that ran it. Tests compare the thread
// with FireResult::thread_ids.
struct Seen {
  std::string text;
  DWORD tid;
};
// Callbacks run on the library's threads, several at once in multi-thread requests, so every
// access to g_seen takes this lock.
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

// Pointers become "registered", "null" or "other", so expected texts do not depend on addresses
// that change from run to run.
std::string User(void* user) {
  if (user == &g_user_marker) return "registered";
  return user ? "other" : "null";
}

// The text is moved into the entry under the lock. The thread id is taken on the calling thread,
// i.e. the library thread that ran the callback.
void Note(std::string text) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back({std::move(text), GetCurrentThreadId()});
}

// Each word is preceded by ", ": Words({2, 3}) gives ", 2, 3". Unsigned 32-bit words widen to
// int64, so a word2 of -1 sent as a uint32 prints 4294967295.
std::string Words(std::initializer_list<int64_t> words) {
  std::string out;
  for (int64_t word : words) out += ", " + std::to_string(word);
  return out;
}

// Two 32-bit words per item, laid out like the std::pair<uint32_t, uint32_t> entries of
// FireSpec::Items.
struct TsItem {
  uint32_t key;
  uint32_t value;
};

// An empty item list arrives as a null pointer and prints "null" with whatever count came.
// Otherwise exactly `count` items are read, so with CountWord(1) over two items only the first
// prints.
void WINAPI OnTsInfo(void* user, uint32_t w2, uint32_t w3, const TsItem* items, uint32_t count) {
  std::string list = "null";
  if (items) {
    list = "[";
    for (uint32_t i = 0; i < count; ++i) {
      list += (i ? " " : "") + std::to_string(items[i].key) + ":" + std::to_string(items[i].value);
    }
    list += "]";
  }
  Note("TsInfo(" + User(user) + Words({w2, w3}) + ", " + list + ", " + std::to_string(count) + ")");
}
// Word 2 arrives as uint32 and fps as int32, matching the "word2, fps" order in FireSpec's table.
void WINAPI OnFps(void* user, uint32_t w2, int32_t fps) {
  Note("Fps(" + User(user) + Words({w2, fps}) + ")");
}
// Word 2 comes first, then the four int32 position values in the order top, left, width, height.
void WINAPI OnVideoPosition(void* user, uint32_t w2, int32_t top, int32_t left, int32_t width,
                            int32_t height) {
  Note("VideoPosition(" + User(user) + Words({w2, top, left, width, height}) + ")");
}
// Five plain uint32 words after the user pointer. Words not set in the request arrive as 0.
void WINAPI OnPublishReady(void* user, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5,
                           uint32_t w6) {
  Note("PublishReady(" + User(user) + Words({w2, w3, w4, w5, w6}) + ")");
}
// Six uint32 words after the user pointer, word2 to word7, each 0 unless set.
void WINAPI OnCloudStreamTaskRes(void* user, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5,
                                 uint32_t w6, uint32_t w7) {
  Note("CloudStreamTaskRes(" + User(user) + Words({w2, w3, w4, w5, w6, w7}) + ")");
}
// The int64 `value` takes words 3 and 4 of the 32-bit layout, so the word after it is w5. A value
// above 32 bits, like 4294967296, therefore checks that both halves arrive.
void WINAPI OnAudioData(void* user, uint32_t w2, int64_t value, uint32_t w5, uint32_t w6,
                        uint32_t w7) {
  Note("AudioData(" + User(user) + Words({w2, value, w5, w6, w7}) + ")");
}
// The 64-bit value sits in words 3 and 4, as in AudioData. INT64_MIN and -1 check the sign across
// both halves.
void WINAPI OnVideoRequireAnIFrame(void* user, uint32_t w2, int64_t value) {
  Note("VideoRequireAnIFrame(" + User(user) + Words({w2, value}) + ")");
}
// The strings are joined with "|". A null array, which is how an empty list is sent, prints
// "null".
void WINAPI OnVurazErozSetConfig(void* user, uint32_t w2, uint32_t w3, uint32_t w4,
                                 const char* const* strings, uint32_t count) {
  std::string list = "null";
  if (strings) {
    list = "[";
    for (uint32_t i = 0; i < count; ++i) list += (i ? "|" : "") + std::string(strings[i]);
    list += "]";
  }
  Note("VurazErozSetConfig(" + User(user) + Words({w2, w3, w4}) + ", " + list + ", " +
       std::to_string(count) + ")");
}
// The event is signed, so -5 must arrive as -5 and not as a large unsigned word.
void WINAPI OnPlayEventNotice(void* user, uint32_t w2, uint32_t w3, uint32_t w4, int32_t event) {
  Note("PlayEventNotice(" + User(user) + Words({w2, w3, w4, event}) + ")");
}

// Kept in Callback enum order, so RegisterAll and the recording test can pair kCallbacks[i] with
// set_callback[i].
void* const kCallbacks[9] = {
    reinterpret_cast<void*>(&OnTsInfo),
    reinterpret_cast<void*>(&OnFps),
    reinterpret_cast<void*>(&OnVideoPosition),
    reinterpret_cast<void*>(&OnPublishReady),
    reinterpret_cast<void*>(&OnCloudStreamTaskRes),
    reinterpret_cast<void*>(&OnAudioData),
    reinterpret_cast<void*>(&OnVideoRequireAnIFrame),
    reinterpret_cast<void*>(&OnVurazErozSetConfig),
    reinterpret_cast<void*>(&OnPlayEventNotice),
};

// Swapping empties g_seen under the lock and hands back everything noted so far. SetUp calls it to
// drop leftovers from earlier tests.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  std::vector<Seen> out;
  out.swap(g_seen);
  return out;
}

class OrvoStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeSeen();
    control_.ExportToProcess();
    ASSERT_TRUE(api_.Load(StandInPath(L"orvosdk_stand_in")));
  }
  // Unload comes first so its Uninit is recorded and the connection ends. Then each error the
  // controller noted fails the test, unless the test opted out.
  void TearDown() override {
    api_.Unload();
    if (!errors_expected_) {
      for (const std::string& error : control_.Errors()) ADD_FAILURE() << error;
    }
  }

  // Every callback gets the same user pointer, &g_user_marker, so User() prints "registered" for
  // each of them.
  void RegisterAll() {
    for (int i = 0; i < 9; ++i)
      api_.Register(static_cast<Callback>(i), &g_user_marker, kCallbacks[i]);
  }

  // Declared before api_, so the pipe exists before SetUp loads the library.
  StandInController control_;
  OrvoApi api_;
  bool errors_expected_ = false;  // a test that sends requests nowhere on purpose
};

// ---- Answers -----------------------------------------------------------------------------------

TEST_F(OrvoStandInTest, BooleanResultsAreTheControllersAtEachCall) {
  // Zero-filled, so every field of the record reads as 0 or null. Only the boolean answers matter
  // here.
  RecordBytes downlink(kDownlink.size);
  uint64_t stream_id = 1;
  struct Case {
    const char* entry;
    std::function<bool()> call;
  };
  // The four entries with a boolean result. Each is wrapped in a lambda so one loop can drive them
  // all.
  const Case cases[] = {
      {entry::kInit2, [&] { return api_.Init2(L"f", 1, L"d", 1, L"e", 1); }},
      {entry::kOpenOrvoDownlinkStream,
       [&] { return api_.OpenOrvoDownlinkStream(&stream_id, 1, downlink.data()); }},
      {entry::kOpenOrvoPublishStream, [&] { return api_.OpenOrvoPublishStream(1, nullptr); }},
      {entry::kSetVideoRatio, [&] { return api_.SetVideoRatio(0, 1.0); }},
  };
  // For each entry: the default, then a standing false, then two one-shot answers, which are used
  // before the newly set standing true. The five calls must therefore answer 1, 0, 1, 0, 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_TRUE(c.call());  // true until set
    control_.SetResult(c.entry, false);
    EXPECT_FALSE(c.call());
    control_.QueueResult(c.entry, true);
    control_.QueueResult(c.entry, false);
    control_.SetResult(c.entry, true);
    EXPECT_TRUE(c.call());   // queued
    EXPECT_FALSE(c.call());  // queued
    EXPECT_TRUE(c.call());   // standing
    std::vector<int64_t> results;
    // Calls(c.entry) filters by name, so each case counts only its own five calls, not the earlier
    // cases' ones.
    for (const CallRecord& call : control_.Calls(c.entry)) results.push_back(call.Int("result"));
    EXPECT_EQ(results, (std::vector<int64_t>{1, 0, 1, 0, 1}));
  }
}

TEST_F(OrvoStandInTest, NewStreamIdWritesTheChosenIdOrNone) {
  // 5 is a marker: after a true answer with no id, it must be replaced by kFirstAutoStreamId, and
  // the next such call writes one more.
  uint64_t id = 5;
  EXPECT_TRUE(api_.NewStreamId("a", &id));
  EXPECT_EQ(id, standin::kFirstAutoStreamId);
  EXPECT_TRUE(api_.NewStreamId("a", &id));
  EXPECT_EQ(id, standin::kFirstAutoStreamId + 1);

  control_.SetNewStreamIdAnswer({false, std::nullopt});
  id = 5;
  EXPECT_FALSE(api_.NewStreamId("b", &id));
  // This refusal carries no id, so nothing is written and the marker 5 stays.
  EXPECT_EQ(id, 5u);  // a refusal without an id writes nothing

  // The two queued answers serve calls "c" and "d" in order. Then the standing answer applies,
  // taking its id from the automatic counter, now moved to 1000.
  control_.QueueNewStreamIdAnswer({true, 77});
  control_.QueueNewStreamIdAnswer({false, 0xFFFFFFFFFFFFFFFFull});
  control_.SetNextAutoStreamId(1000);
  control_.SetNewStreamIdAnswer({true, std::nullopt});
  EXPECT_TRUE(api_.NewStreamId("c", &id));
  EXPECT_EQ(id, 77u);
  EXPECT_FALSE(api_.NewStreamId("d", &id));
  EXPECT_EQ(id, 0xFFFFFFFFFFFFFFFFull);  // an id is written even with a refusal
  EXPECT_TRUE(api_.NewStreamId("e", &id));
  EXPECT_EQ(id, 1000u);

  std::vector<std::string> described;
  for (const CallRecord& call : control_.Calls(entry::kNewStreamId)) {
    described.push_back(call.Describe());
  }
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "KTMediaCAPI_NewStreamId(name=\"a\", id_before=5, result=1, id_written=4294967297)",
                "KTMediaCAPI_NewStreamId(name=\"a\", id_before=4294967297, result=1, "
                "id_written=4294967298)",
                "KTMediaCAPI_NewStreamId(name=\"b\", id_before=5, result=0, id_written=null)",
                "KTMediaCAPI_NewStreamId(name=\"c\", id_before=5, result=1, id_written=77)",
                "KTMediaCAPI_NewStreamId(name=\"d\", id_before=77, result=0, "
                "id_written=18446744073709551615)",
                "KTMediaCAPI_NewStreamId(name=\"e\", id_before=18446744073709551615, result=1, "
                "id_written=1000)",
            }));
}

// ---- Recording
// -----------------------------------------------------------------------------------

TEST_F(OrvoStandInTest, RecordsEveryEntryInOrderWithItsRecordsDecoded) {
  // Constant slots hold distinct values here, so that a field read from the wrong offset shows.
  const char ua[] = "ua \"q\" \\ \xff";
  // An empty text, so that a record shows "" where a pointer is set and null only where it is
  // null.
  const char empty[] = "";
  RecordBytes join(kJoin.size);
  // The first 56 bytes are identical in both layouts. Each slot gets a different value so a field
  // read from the wrong offset gives a wrong number.
  join.Put<uint32_t>(0, 11).Put<uint32_t>(4, 12).Put<int32_t>(8, 3).Put<int32_t>(12, -7);
  join.Put<int64_t>(16, -2).Put<int64_t>(24, 0x0123456789ABCDEFll).Put<int64_t>(32, INT64_MIN);
  join.Put<int64_t>(40, 1).Put<int64_t>(48, 13);
  join.Put<const char*>(kJoin.off56, "pc_game_mix").Put<const char*>(kJoin.ua, ua);
  join.Put<const char*>(kJoin.off64, empty);
  join.Put<uint32_t>(kJoin.off68, 14).Put<uint32_t>(kJoin.off72, 15);
  // is_debug is a single byte set to 1. The three bytes from off77 are 0x12, 0x34, 0x56, read back
  // together little-endian as 0x563412 = 5649426.
  join.Put<uint8_t>(kJoin.is_debug, 1).Put<uint8_t>(kJoin.off77, 0x12);
  join.Put<uint8_t>(kJoin.off77 + 1, 0x34).Put<uint8_t>(kJoin.off77 + 2, 0x56);
  join.Put<uint32_t>(kJoin.off80, 16);

  RecordBytes downlink(kDownlink.size);
  // The byte at 12 is off12=1. Bytes 13..15 hold 1, 2, 3 and read back as 0x030201 = 197121.
  downlink.Put<uint32_t>(0, 21).Put<uint32_t>(4, 101).Put<uint32_t>(8, 22).Put<uint8_t>(12, 1);
  downlink.Put<uint8_t>(13, 1).Put<uint8_t>(14, 2).Put<uint8_t>(15, 3);
  downlink.Put<const char*>(kDownlink.off16, empty).Put<const char*>(kDownlink.game_id, "g-1");
  downlink.Put<const char*>(kDownlink.game_type, "t \"2\"");
  downlink.Put<uint32_t>(kDownlink.off28, 30000);

  RecordBytes publish(kPublish.size);
  // live_id is the int64 at 0. off8..off11 are single bytes, off12 and off16 are uint32, and off20
  // and off22 are uint16.
  publish.Put<int64_t>(0, -42).Put<uint8_t>(8, 1).Put<uint8_t>(9, 2).Put<uint8_t>(10, 3);
  publish.Put<uint8_t>(11, 4).Put<uint32_t>(12, 100).Put<uint32_t>(16, 5);
  publish.Put<uint16_t>(20, 6).Put<uint16_t>(22, 7);
  publish.Put<const char*>(kPublish.off24, empty).Put<const char*>(kPublish.off28, "a");
  publish.Put<const char*>(kPublish.off32, "b");

  // Quotes and backslashes inside the JSON check that Describe escapes the text once more, on top
  // of the escaping the JSON already has.
  const char mix_json[] = "{\"name\":\"a \\\"b\\\" \\\\\",\"uid\":-2147483648}";
  const char repub_json[] = "{\"node_type\":107}";
  // An array of two (type, json) pointer pairs, 16 bytes per pair on x86_64 and 8 on 32-bit. The
  // pair count is passed separately as 2.
  RecordBytes tasks(k64 ? 32 : 16);
  tasks.Put<const char*>(0, "mix").Put<const char*>(k64 ? 8 : 4, mix_json);
  tasks.Put<const char*>(k64 ? 16 : 8, "repub").Put<const char*>(k64 ? 24 : 12, repub_json);

  // Starts at 5, then NewStreamId overwrites it with the first automatic id.
  // OpenOrvoDownlinkStream reads it through the pointer, hence stream_id=4294967297 in its record.
  uint64_t stream_id = 5;
  // log_dir_len 99 differs from the 6 code units of "C:\log": the record keeps the length as
  // passed (_len) and the counted length (_units) side by side.
  EXPECT_TRUE(api_.Init2(L"C:\\log\\orvosdk.log", 18, L"C:\\log", 99, L"D:\\data", 7));
  // Called this early on purpose: it ends the first connection, and JoinRoom then opens a second
  // one, which is checked further down.
  api_.Uninit();
  api_.JoinRoom(join.data());
  api_.LeaveRoom();
  EXPECT_TRUE(api_.NewStreamId("room-1", &stream_id));
  // The window handle is recorded as a number: 0x1234 shows as window=4660.
  api_.SetVideoDecodeMode(2, reinterpret_cast<HWND>(0x1234));
  EXPECT_TRUE(api_.OpenOrvoDownlinkStream(&stream_id, 1, downlink.data()));
  // Stream ids above 32 bits check that all 64 bits reach the record. 0x100000002 below shows as
  // 4294967298.
  api_.CloseOrvoDownlinkStream(0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(api_.SetVideoRatio(3, 16.0 / 9.0));
  api_.StartMicCaputre(0x100000002ull);
  api_.StopMicCaputre(3);
  api_.SetInputMute(0);
  api_.SetAECEnabled(-1);
  api_.StartEncodedAudioUpload(0x200000001ull, 2, 44100);
  api_.StopEncodedAudioUpload(7);
  EXPECT_TRUE(api_.OpenOrvoPublishStream(0x300000000ull, publish.data()));
  api_.CloseOrvoPublishStream(9);
  api_.CloudStreamTaskModify("live \"1\"-src", tasks.data(), 2, "{\"business_type\":65}");
  api_.VurazerozUpdateBitrate(0xFFFFFFFFu);
  api_.SetOutputVolume(50);
  // arg2 is set to i here, unlike Register's 0, so each registration record carries its own slot
  // number.
  for (int i = 0; i < 9; ++i) api_.set_callback[i](&g_user_marker, i, kCallbacks[i]);

  // Every record must come from this process and this thread, because every entry was called
  // directly from the test thread.
  std::vector<CallRecord> calls = control_.Calls();
  std::vector<std::string> names;
  for (const CallRecord& call : calls) {
    names.push_back(call.name);
    EXPECT_EQ(call.module, standin::kOrvoModule);
    EXPECT_EQ(call.pid, GetCurrentProcessId());
    EXPECT_EQ(call.tid, GetCurrentThreadId());
  }
  // Each entry was called exactly once in slot order, so the recorded names must equal
  // kOrvoEntries as a whole.
  ASSERT_EQ(names,
            std::vector<std::string>(standin::kOrvoEntries.begin(), standin::kOrvoEntries.end()));
  // seq is the controller's arrival order, so it must rise strictly across calls made one after
  // another.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].seq, calls[i - 1].seq);

  const std::string user = Address(&g_user_marker);
  std::vector<std::string> expected = {
      "KTMediaCAPI_Init2(log_file=\"C:\\\\log\\\\orvosdk.log\", log_file_len=18, "
      "log_file_units=18, log_dir=\"C:\\\\log\", log_dir_len=99, log_dir_units=6, "
      "data_dir=\"D:\\\\data\", data_dir_len=7, data_dir_units=7, result=1)",
      "KTMediaCAPI_Uninit()",
      "KTMediaCAPI_JoinRoom(off0=11, off4=12, login_mode=3, app_id=-7, session_id=-2, "
      "session_id_2=81985529216486895, uid=-9223372036854775808, off40=1, off48=13, "
      "off56=\"pc_game_mix\", ua=\"ua \\\"q\\\" \\\\ \\xFF\", off64=\"\", off68=14, off72=15, "
      "is_debug=1, off77=5649426, off80=16)",
      "KTMediaCAPI_LeaveRoom()",
      "KTMediaCAPI_NewStreamId(name=\"room-1\", id_before=5, result=1, id_written=4294967297)",
      "KTMediaCAPI_SetVideoDecodeMode(mode=2, window=4660)",
      "KTMediaCAPI_OpenOrvoDownlinkStream(stream_id=4294967297, arg2=1, off0=21, off4=101, "
      "off8=22, off12=1, off13=197121, off16=\"\", game_id=\"g-1\", game_type=\"t \\\"2\\\"\", "
      "off28=30000, result=1)",
      "KTMediaCAPI_CloseOrvoDownlinkStream(stream_id=18446744073709551615)",
      "KTMediaCAPI_SetVideoRatio(mode=3, ratio=1.7777777777777777, result=1)",
      "KTMediaCAPI_StartMicCaputre(stream_id=4294967298)",
      "KTMediaCAPI_StopMicCaputre(stream_id=3)",
      "KTMediaCAPI_SetInputMute(mute=0)",
      "KTMediaCAPI_SetAECEnabled(enabled=-1)",
      "KTMediaCAPI_StartEncodedAudioUpload(stream_id=8589934593, arg2=2, arg3=44100)",
      "KTMediaCAPI_StopEncodedAudioUpload(stream_id=7)",
      "KTMediaCAPI_OpenOrvoPublishStream(stream_id=12884901888, live_id=-42, off8=1, off9=2, "
      "off10=3, off11=4, off12=100, off16=5, off20=6, off22=7, off24=\"\", off28=\"a\", "
      "off32=\"b\", result=1)",
      "KTMediaCAPI_CloseOrvoPublishStream(stream_id=9)",
      "KTMediaCAPI_CloudStreamTaskModify(source=\"live \\\"1\\\"-src\", task0_type=\"mix\", "
      "task0_json=\"{\\\"name\\\":\\\"a \\\\\\\"b\\\\\\\" \\\\\\\\\\\",\\\"uid\\\":-2147483648}\", "
      "task1_type=\"repub\", task1_json=\"{\\\"node_type\\\":107}\", count=2, "
      "config=\"{\\\"business_type\\\":65}\")",
      "KTMediaCAPI_VurazerozUpdateBitrate(bitrate=4294967295)",
      "KTMediaCAPI_SetOutputVolume(volume=50)",
  };
  // The registration texts are built at run time because they contain the addresses of
  // g_user_marker and the callbacks.
  for (int i = 0; i < 9; ++i) {
    expected.push_back(std::string(standin::kOrvoEntries[20 + i]) + "(user=" + user + ", arg2=" +
                       std::to_string(i) + ", callback=" + Address(kCallbacks[i]) + ")");
  }
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].Describe(), expected[i]);

  // Texts arrive byte for byte, whatever their encoding.
  EXPECT_EQ(calls[2].Text("ua"), ua);
  // Index 17 is KTMediaCAPI_CloudStreamTaskModify, slot 18.
  EXPECT_EQ(calls[17].Text("task0_json"), mix_json);
  // The call to KTMediaCAPI_Uninit ended the first connection; the next call made a second.
  std::vector<standin::ConnectionInfo> connections = control_.Connections();
  // Two connections: one ended by the early Uninit, and one opened by the next call, which stays
  // open until TearDown.
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_FALSE(connections[0].open);
  EXPECT_TRUE(connections[1].open);
  // The path is UTF-8 and absolute, so only its folder-and-file tail is matched.
  EXPECT_NE(connections[1].path.find("orvosdk_stand_in\\orvosdk.dll"), std::string::npos)
      << connections[1].path;
}

TEST_F(OrvoStandInTest, RecordsWideTextsAsUtf8AndNullPointersAsNull) {
  // The first path is 13 UTF-16 units: nine for "C:\Zoë\", two for the emoji's surrogate pair,
  // four for ".log". log_dir is null and data_dir is an empty wide string.
  EXPECT_TRUE(api_.Init2(L"C:\\Zo\u00eb\\\U0001F600.log", 13, nullptr, 0, L"", 0));
  api_.JoinRoom(nullptr);
  // Null name and null id pointer are still answered true. The record shows id_before=null, and
  // id_written names the automatic id even though there was nowhere to put it.
  EXPECT_TRUE(api_.NewStreamId(nullptr, nullptr));
  EXPECT_TRUE(api_.OpenOrvoDownlinkStream(nullptr, 1, nullptr));
  // The tasks pointer is null while count says 2, so the record shows tasks=null and no task
  // fields are read.
  api_.CloudStreamTaskModify(nullptr, nullptr, 2, nullptr);

  std::vector<CallRecord> calls = control_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  // ë becomes the two UTF-8 bytes C3 AB and the emoji becomes F0 9F 98 80.
  EXPECT_EQ(calls[0].Text("log_file"), "C:\\Zo\xC3\xAB\\\xF0\x9F\x98\x80.log");
  EXPECT_EQ(calls[0].UInt("log_file_units"), 13u);  // UTF-16 code units: the emoji counts 2
  EXPECT_TRUE(calls[0].IsNull("log_dir"));
  EXPECT_EQ(calls[0].Text("data_dir"), "");
  EXPECT_EQ(calls[1].Describe(), "KTMediaCAPI_JoinRoom(params=null)");
  EXPECT_EQ(calls[2].Describe(),
            "KTMediaCAPI_NewStreamId(name=null, id_before=null, result=1, "
            "id_written=4294967297)");
  EXPECT_EQ(calls[3].Describe(),
            "KTMediaCAPI_OpenOrvoDownlinkStream(stream_id=null, arg2=1, params=null, result=1)");
  EXPECT_EQ(calls[4].Describe(),
            "KTMediaCAPI_CloudStreamTaskModify(source=null, tasks=null, count=2, config=null)");
  // One throw for a field that does not exist, one for a field of the wrong kind: log_file_len is
  // an integer, not a text.
  EXPECT_THROW(calls[0].Text("no_such_field"), std::out_of_range);
  EXPECT_THROW(calls[0].Text("log_file_len"), std::out_of_range);
}

TEST_F(OrvoStandInTest, HeldCallReturnsOnlyWhenReleased) {
  // The hold is set before the call starts, so the call is recorded at once but not answered.
  control_.HoldCalls(entry::kOpenOrvoPublishStream);
  // This answer is set before the call arrives, so it is the one the held call gets when released.
  control_.SetOpenPublishResult(false);
  std::atomic<bool> returned{false};
  bool result = true;
  // The call runs on its own thread because it blocks until released. Running it on the test
  // thread would hang the test.
  std::thread caller([&] {
    result = api_.OpenOrvoPublishStream(5, nullptr);
    returned = true;
  });
  // Returns as soon as the record exists, even though the call itself has not returned yet.
  std::optional<CallRecord> call = control_.WaitForCall(entry::kOpenOrvoPublishStream);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->UInt("stream_id"), 5u);
  // Other calls go on meanwhile, from other threads.
  api_.LeaveRoom();
  // Nothing has been released yet, so the held call cannot have returned.
  EXPECT_FALSE(returned);
  control_.ReleaseCalls(entry::kOpenOrvoPublishStream);
  caller.join();
  // The released call gets false, the answer in force when it arrived, not the default true.
  EXPECT_FALSE(result);
  // The held call is recorded first and LeaveRoom second, though LeaveRoom returned first: records
  // follow arrival, not return.
  EXPECT_EQ(control_.CallNames(),
            (std::vector<std::string>{entry::kOpenOrvoPublishStream, entry::kLeaveRoom}));
}

// ---- Callbacks
// -----------------------------------------------------------------------------------

TEST_F(OrvoStandInTest, FiresEachCallbackWithTheChosenWordsOnAThreadOfItsOwn) {
  struct Case {
    FireSpec spec;
    const char* seen;
  };
  // Each case pairs a request with the exact text its callback must print. Unset words print 0; an
  // empty list prints null with count 0; word2 -1 arrives as 4294967295.
  const Case cases[] = {
      {FireSpec(Callback::kTsInfo)
           .Items({{1, 30}, {2, 4294967295u}})
           .Arg("word2", 2)
           .Arg("word3", 3),
       "TsInfo(registered, 2, 3, [1:30 2:4294967295], 2)"},
      {FireSpec(Callback::kTsInfo), "TsInfo(registered, 0, 0, null, 0)"},
      {FireSpec(Callback::kTsInfo).Items({{1, 2}, {3, 4}}).CountWord(1),
       "TsInfo(registered, 0, 0, [1:2], 1)"},
      {FireSpec(Callback::kFps).Arg("fps", 60).Arg("word2", -1), "Fps(registered, 4294967295, 60)"},
      {FireSpec(Callback::kVideoPosition)
           .Arg("top", 10)
           .Arg("left", 20)
           .Arg("width", 1280)
           .Arg("height", 720),
       "VideoPosition(registered, 0, 10, 20, 1280, 720)"},
      {FireSpec(Callback::kPublishReady)
           .Arg("word2", 2)
           .Arg("word3", 3)
           .Arg("word4", 4)
           .Arg("word5", 5)
           .Arg("word6", 6),
       "PublishReady(registered, 2, 3, 4, 5, 6)"},
      {FireSpec(Callback::kPublishReady).NullUser(), "PublishReady(null, 0, 0, 0, 0, 0)"},
      {FireSpec(Callback::kCloudStreamTaskRes)
           .Arg("word2", 2)
           .Arg("word3", 3)
           .Arg("word4", 4)
           .Arg("word5", 5)
           .Arg("word6", 6)
           .Arg("word7", 7),
       "CloudStreamTaskRes(registered, 2, 3, 4, 5, 6, 7)"},
      {FireSpec(Callback::kAudioData)
           .Arg("value", 4294967296ll)
           .Arg("word2", 2)
           .Arg("word5", 5)
           .Arg("word6", 6)
           .Arg("word7", 7),
       "AudioData(registered, 2, 4294967296, 5, 6, 7)"},
      {FireSpec(Callback::kAudioData).Arg("value", -1), "AudioData(registered, 0, -1, 0, 0, 0)"},
      {FireSpec(Callback::kVideoRequireAnIFrame).Arg("value", INT64_MIN).Arg("word2", 9),
       "VideoRequireAnIFrame(registered, 9, -9223372036854775808)"},
      {FireSpec(Callback::kVurazErozSetConfig).Strings({"k", "v", "odd \"x\""}),
       "VurazErozSetConfig(registered, 0, 0, 0, [k|v|odd \"x\"], 3)"},
      {FireSpec(Callback::kVurazErozSetConfig), "VurazErozSetConfig(registered, 0, 0, 0, null, 0)"},
      {FireSpec(Callback::kPlayEventNotice).Arg("event", 0).Arg("word4", 4),
       "PlayEventNotice(registered, 0, 0, 4, 0)"},
      {FireSpec(Callback::kPlayEventNotice).Arg("event", -5).NullUser(),
       "PlayEventNotice(null, 0, 0, 0, -5)"},
  };
  // All nine are registered once up front. A callback fired before registration would be refused
  // with "not registered".
  RegisterAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    // Fire blocks until the request has finished, so whatever the callback noted is already in
    // g_seen when it returns.
    standin::FireResult result = control_.Fire(c.spec);
    ASSERT_TRUE(result.ok) << result.error;
    // One thread with one call each by default, so exactly one event and one thread id. That
    // thread must be the one that ran the callback, and never the test thread.
    EXPECT_EQ(result.events, 1);
    EXPECT_FALSE(result.stopped);
    ASSERT_EQ(result.thread_ids.size(), 1u);
    std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, c.seen);
    EXPECT_EQ(seen[0].tid, result.thread_ids[0]);
    EXPECT_NE(seen[0].tid, GetCurrentThreadId());
  }
  // The typed shortcuts say the same.
  EXPECT_TRUE(control_.FireTsInfo({{1, 30}, {2, 4294967295u}}).ok);
  EXPECT_TRUE(control_.FireFps(60).ok);
  EXPECT_TRUE(control_.FireVideoPosition(10, 20, 1280, 720).ok);
  EXPECT_TRUE(control_.FirePublishReady(true).ok);
  EXPECT_TRUE(control_.FireCloudStreamTaskRes().ok);
  EXPECT_TRUE(control_.FireAudioData(4294967296ll).ok);
  EXPECT_TRUE(control_.FireVideoRequireAnIFrame(-1).ok);
  EXPECT_TRUE(control_.FireVurazErozSetConfig({"k", "v"}).ok);
  EXPECT_TRUE(control_.FirePlayEvent(0).ok);
  std::vector<std::string> seen;
  for (const Seen& s : TakeSeen()) seen.push_back(s.text);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "TsInfo(registered, 0, 0, [1:30 2:4294967295], 2)",
                      "Fps(registered, 0, 60)",
                      "VideoPosition(registered, 0, 10, 20, 1280, 720)",
                      "PublishReady(null, 0, 0, 0, 0, 0)",
                      "CloudStreamTaskRes(registered, 0, 0, 0, 0, 0, 0)",
                      "AudioData(registered, 0, 4294967296, 0, 0, 0)",
                      "VideoRequireAnIFrame(registered, 0, -1)",
                      "VurazErozSetConfig(registered, 0, 0, 0, [k|v], 2)",
                      "PlayEventNotice(registered, 0, 0, 0, 0)",
                  }));
}

TEST_F(OrvoStandInTest, RefusesRequestsThatCannotRun) {
  // Nothing connected yet: the library connects on its first call.
  errors_expected_ = true;
  // No entry has been called yet, so no library is connected. This request goes nowhere and is
  // noted as a controller error.
  EXPECT_EQ(control_.FireFps(60).error, "no orvosdk connected");
  // One registration connects the library and registers TsInfo only, so the Fps request below must
  // be refused as not registered.
  api_.set_callback[static_cast<int>(Callback::kTsInfo)](&g_user_marker, 0, kCallbacks[0]);
  struct Case {
    FireSpec spec;
    const char* error;
  };
  // Each case is refused with its own reason before any callback runs: unknown argument name,
  // count word above the item count, and thread counts just outside 1 to 64.
  const Case cases[] = {
      {FireSpec(Callback::kFps).Arg("fps", 1), "not registered"},
      {FireSpec(Callback::kTsInfo).Arg("fps", 1), "callback TsInfo has no argument fps"},
      {FireSpec(Callback::kTsInfo).Items({{1, 2}}).CountWord(2), "count above the number of items"},
      {FireSpec(Callback::kTsInfo).Threads(0), "threads must be 1 to 64"},
      {FireSpec(Callback::kTsInfo).Threads(65), "threads must be 1 to 64"},
  };
  for (const Case& c : cases) {
    standin::FireResult result = control_.Fire(c.spec);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.events, 0);
  }
  EXPECT_TRUE(TakeSeen().empty());
  // Only the requests that went nowhere are noted as errors.
  EXPECT_EQ(control_.Errors().size(), 1u);
  // Unload disconnects the library. The next request again goes nowhere and becomes the second
  // noted error.
  api_.Unload();
  EXPECT_EQ(control_.FireFps(60).error, "no orvosdk connected");
  EXPECT_EQ(control_.Errors().size(), 2u);
}

std::mutex g_order_mutex;
// Both maps are keyed by the request's thread index, decoded from fps, not by OS thread id.
std::map<int64_t, int64_t> g_next_event;          // thread index -> next event index expected
std::map<int64_t, std::set<DWORD>> g_os_threads;  // thread index -> threads that carried it
int64_t g_out_of_order = 0;
int64_t g_sequenced = 0;

// Vary("fps", 100000, 1) sends t * 100000 + i. For example, 200037 decodes to thread 2, event 37.
// Any event that is not one past the previous one from that thread index counts as out of order.
void WINAPI OnFpsSequence(void*, uint32_t, int32_t fps) {
  std::lock_guard<std::mutex> lock(g_order_mutex);
  int64_t thread = fps / 100000;
  int64_t event = fps % 100000;
  int64_t& next = g_next_event[thread];
  if (event != next) ++g_out_of_order;
  next = event + 1;
  g_os_threads[thread].insert(GetCurrentThreadId());
  ++g_sequenced;
}

TEST_F(OrvoStandInTest, FiresFromSeveralThreadsAtOnceEachInItsOwnOrder) {
  api_.Register(Callback::kFps, &g_user_marker, reinterpret_cast<void*>(&OnFpsSequence));
  // Four threads of 5000 calls each, 20000 events in all. The highest fps sent, 304999, fits in
  // int32.
  standin::FireResult result =
      control_.Fire(FireSpec(Callback::kFps).Threads(4).Count(5000).Vary("fps", 100000, 1));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.events, 20000);
  EXPECT_GT(result.elapsed_us, 0);
  std::lock_guard<std::mutex> lock(g_order_mutex);
  EXPECT_EQ(g_sequenced, 20000);
  EXPECT_EQ(g_out_of_order, 0);
  std::set<DWORD> threads;
  for (int64_t t = 0; t < 4; ++t) {
    // Each thread index reached event 5000 and was carried by exactly one OS thread, so no request
    // thread's calls were split across threads.
    EXPECT_EQ(g_next_event[t], 5000);
    ASSERT_EQ(g_os_threads[t].size(), 1u);
    threads.insert(*g_os_threads[t].begin());
  }
  // The four OS threads seen must be exactly the ones the result reports, and none of them the
  // test thread.
  EXPECT_EQ(threads, std::set<DWORD>(result.thread_ids.begin(), result.thread_ids.end()));
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);

  // Several requests at once, each on threads of its own.
  RegisterAll();
  // Two requests run at once, told apart by ticket. The audio one uses eight threads with one call
  // each and value 1; the frame one uses one thread with three calls and value 0.
  uint64_t audio = control_.FireAsync(FireSpec(Callback::kAudioData).Arg("value", 1).Threads(8));
  uint64_t frames = control_.FireAsync(FireSpec(Callback::kVideoRequireAnIFrame).Count(3));
  standin::FireResult audio_result = control_.WaitFire(audio);
  standin::FireResult frames_result = control_.WaitFire(frames);
  ASSERT_TRUE(audio_result.ok) << audio_result.error;
  ASSERT_TRUE(frames_result.ok) << frames_result.error;
  std::set<DWORD> audio_threads;
  size_t frame_calls = 0;
  for (const Seen& seen : TakeSeen()) {
    // The audio text arrives once per request thread, so eight distinct thread ids must carry it.
    if (seen.text == "AudioData(registered, 0, 1, 0, 0, 0)") audio_threads.insert(seen.tid);
    if (seen.text == "VideoRequireAnIFrame(registered, 0, 0)") ++frame_calls;
  }
  EXPECT_EQ(audio_threads.size(), 8u);
  EXPECT_EQ(frame_calls, 3u);
}

// The callback receives only the user pointer, which is &g_user_marker, so it reaches the api
// through this global.
void* g_api_for_callback = nullptr;
// Calls two entries from inside a callback, that is, on one of the library's firing threads.
void WINAPI OnPublishReadyStartsMic(void* user, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  static_cast<OrvoApi*>(g_api_for_callback)->StartMicCaputre(42);
  static_cast<OrvoApi*>(g_api_for_callback)->SetInputMute(0);
}

TEST_F(OrvoStandInTest, CallsMadeInsideACallbackAreRecordedOnTheLibrarysThread) {
  g_api_for_callback = &api_;
  api_.Register(Callback::kPublishReady, &g_user_marker,
                reinterpret_cast<void*>(&OnPublishReadyStartsMic));
  standin::FireResult result = control_.FirePublishReady();
  ASSERT_TRUE(result.ok) << result.error;
  std::vector<CallRecord> calls = control_.Calls();
  // Three records: the registration made on the test thread, then the two calls made inside the
  // callback.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Describe(), "KTMediaCAPI_StartMicCaputre(stream_id=42)");
  EXPECT_EQ(calls[2].Describe(), "KTMediaCAPI_SetInputMute(mute=0)");
  // The calls made inside the callback carry the firing thread's id, not the test thread's.
  EXPECT_EQ(calls[1].tid, result.thread_ids[0]);
  EXPECT_EQ(calls[2].tid, result.thread_ids[0]);
}

// Atomic because the library's firing thread increments it while the test thread reads it.
std::atomic<int64_t> g_fps_count{0};
void WINAPI OnFpsCount(void*, uint32_t, int32_t) { ++g_fps_count; }

TEST_F(OrvoStandInTest, UninitStopsFiringAndTheLibraryUnloadsCompletely) {
  g_fps_count = 0;
  api_.Register(Callback::kFps, &g_user_marker, reinterpret_cast<void*>(&OnFpsCount));
  // The count is far more than can run during the test, so the request is still running when
  // Uninit arrives.
  const int64_t kMany = 1000000000;
  uint64_t ticket = control_.FireAsync(FireSpec(Callback::kFps).Count(kMany));
  // Waits up to about 10 s for the first callback, so Uninit is sure to hit a request that has
  // already started.
  for (int i = 0; i < 10000 && g_fps_count == 0; ++i) Sleep(1);
  ASSERT_GT(g_fps_count, 0);
  // Uninit is called directly rather than Unload, so the module stays loaded and can be freed by
  // hand below.
  api_.Uninit();
  standin::FireResult result = control_.WaitFire(ticket);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.stopped);
  // Every call counted by the request reached the callback, and Uninit stopped it early.
  EXPECT_EQ(result.events, g_fps_count.load());
  EXPECT_LT(result.events, kMany);
  EXPECT_TRUE(control_.WaitForDisconnection(standin::kOrvoModule));
  // The library's work has ended: nothing more can be fired.
  errors_expected_ = true;
  EXPECT_EQ(control_.FireFps(1).error, "no orvosdk connected");

  // The channel's thread gave its module reference back: FreeLibrary really unloads.
  std::wstring path = StandInPath(L"orvosdk_stand_in");
  // Freed here, with module nulled so TearDown's Unload neither calls Uninit nor frees the module
  // again.
  FreeLibrary(api_.module);
  api_.module = nullptr;
  // A null handle means the DLL is out of the process: no reference to it remained after
  // FreeLibrary.
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

// ---- Without a controller
// --------------------------------------------------------------------------

TEST(OrvoStandInOffline, WithoutAControllerCallsAnswerTheDefaults) {
  StandInController::RemoveFromProcess();
  OrvoApi api;
  ASSERT_TRUE(api.Load(StandInPath(L"orvosdk_stand_in")));
  uint64_t id = 0;
  // The defaults: true for the boolean entries, and the first automatic id for NewStreamId.
  EXPECT_TRUE(api.Init2(L"a", 1, L"b", 1, L"c", 1));
  EXPECT_TRUE(api.NewStreamId("room", &id));
  EXPECT_EQ(id, standin::kFirstAutoStreamId);
  EXPECT_TRUE(api.OpenOrvoDownlinkStream(&id, 1, nullptr));
  EXPECT_TRUE(api.SetVideoRatio(0, 1.0));
  api.Unload();
}

TEST(OrvoStandInOffline, ACallAfterTheControllerWentReturnsTheDefaults) {
  auto control = std::make_unique<StandInController>();
  control->ExportToProcess();
  control->SetInit2Result(false);
  OrvoApi api;
  ASSERT_TRUE(api.Load(StandInPath(L"orvosdk_stand_in")));
  // While the controller exists, its answer of false applies.
  EXPECT_FALSE(api.Init2(L"a", 1, L"b", 1, L"c", 1));
  control.reset();
  uint64_t id = 0;
  EXPECT_TRUE(api.NewStreamId("room", &id));
  EXPECT_EQ(id, standin::kFirstAutoStreamId);
  EXPECT_TRUE(api.Init2(L"a", 1, L"b", 1, L"c", 1));
  api.Unload();
}

// ---- Variants
// ------------------------------------------------------------------------------------

TEST(OrvoStandInVariants, EachLacksExactlyItsOneEntry) {
  struct Case {
    const wchar_t* folder;
    const char* missing;
  };
  const Case cases[] = {
      {L"orvosdk_stand_in", ""},
      {L"orvosdk_stand_in_without_KTMediaCAPI_Init2", entry::kInit2},
      {L"orvosdk_stand_in_without_KTMediaCAPI_SetOutputVolume", entry::kSetOutputVolume},
      {L"orvosdk_stand_in_without_KTMediaCAPI_SetCallback_PlayEventNotice",
       entry::kSetCallbackPlayEventNotice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // Each DLL is loaded and freed in turn, so the variants sit in different folders and never
    // meet in one process.
    HMODULE module = LoadLibraryExW(StandInPath(c.folder).c_str(), nullptr, kSearchFlags);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (std::string_view name : standin::kOrvoEntries) {
      bool present = GetProcAddress(module, std::string(name).c_str()) != nullptr;
      EXPECT_EQ(present, name != c.missing) << name;
    }
    FreeLibrary(module);
  }
}

// ---- Dravik.dll
// ----------------------------------------------------------------------------------

TEST(DravikStandIn, RecordsItsTwoCallsAndTheVariantLacksUnInit) {
  // The controller is exported before the DLL is loaded, so Dravik's first call finds it.
  StandInController control;
  control.ExportToProcess();
  HMODULE module =
      LoadLibraryExW(StandInPath(L"dravik_stand_in", L"Dravik.dll").c_str(), nullptr, kSearchFlags);
  ASSERT_NE(module, nullptr);
  auto init = Resolve<int(__cdecl*)(void*)>(module, entry::kDravikInit);
  auto uninit = Resolve<int(__cdecl*)()>(module, entry::kDravikUnInit);
  ASSERT_TRUE(init && uninit);
  init(nullptr);
  uninit();
  FreeLibrary(module);
  std::vector<CallRecord> calls = control.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The null argument to Dravik_Init is recorded as a null field named argument.
  EXPECT_EQ(calls[0].Describe(), "Dravik_Init(argument=null)");
  EXPECT_EQ(calls[1].Describe(), "Dravik_UnInit()");
  EXPECT_EQ(calls[0].module, standin::kDravikModule);
  // Dravik_UnInit and FreeLibrary end the Dravik connection.
  EXPECT_TRUE(control.WaitForDisconnection(standin::kDravikModule));
  // A fire request is for the media library only.
  EXPECT_EQ(control.FireFps(1).error, "no orvosdk connected");

  // The variant is only inspected for its exports, never called, so it records nothing.
  module =
      LoadLibraryExW(StandInPath(L"dravik_stand_in_without_Dravik_UnInit", L"Dravik.dll").c_str(),
                     nullptr, kSearchFlags);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(GetProcAddress(module, entry::kDravikInit), nullptr);
  EXPECT_EQ(GetProcAddress(module, entry::kDravikUnInit), nullptr);
  FreeLibrary(module);
}

// ---- Across processes
// ----------------------------------------------------------------------------

// Starts stand_in_child.exe with `arguments` and the controller's environment.
bool StartChild(test_host::ChildProcess& child, const StandInController& control,
                const std::wstring& arguments) {
  // The child gets this process's environment with ORVO_STANDIN_CONTROL and one extra variable
  // added.
  test_host::ChildProcess::Options options;
  options.environment = control.EnvironmentBlock({L"KV_STAND_IN_CHILD=1"});
  return child.Start(standin::ExecutableFolder() + L"stand_in_child.exe", arguments, options);
}

// The exit code, or nothing when the child has not ended within 30 s.
std::optional<DWORD> WaitForChild(test_host::ChildProcess& child) {
  DWORD code = 0;
  // Wait returns false when the child is still running after 30 s. Otherwise `code` holds its exit
  // code.
  if (!child.Wait(std::chrono::seconds(30), &code)) return std::nullopt;
  return code;
}

TEST(StandInCrossProcess, AChildIsAnsweredRecordedAndCalledBack) {
  StandInController control;
  // This process's own variable is removed, so the child can only have learned the pipe name from
  // the block built in StartChild.
  StandInController::RemoveFromProcess();  // the child gets the variable through its block only
  // Init2 answering false makes the child exit with 3, which is checked below.
  control.SetInit2Result(false);
  // The queued 77 is what the child's NewStreamId writes, and what it then passes to
  // CloseOrvoDownlinkStream.
  control.QueueNewStreamIdAnswer({true, 77});
  test_host::ChildProcess child;
  ASSERT_TRUE(StartChild(child, control, L"")) << child.last_error();

  // Fires only after the child has registered. An earlier request would be refused as not
  // registered.
  std::optional<CallRecord> registered = control.WaitForCall(entry::kSetCallbackFps);
  ASSERT_TRUE(registered);
  // The child's user pointer 0x5150 is recorded as the number 20816.
  EXPECT_EQ(registered->UInt("user"), 0x5150u);
  // The child's callback passes 60 on to KTMediaCAPI_VurazerozUpdateBitrate, then lets the child
  // go on to shut down.
  standin::FireResult fired = control.FireFps(60);
  EXPECT_TRUE(fired.ok) << fired.error;

  std::optional<DWORD> exit_code = WaitForChild(child);
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, 3u);  // KTMediaCAPI_Init2 answered false

  std::vector<CallRecord> calls = control.Calls();
  std::vector<std::string> described;
  for (const CallRecord& call : calls) {
    described.push_back(call.module + " " + call.Describe());
    // Every record, Dravik's included, must come from the child's process.
    EXPECT_EQ(call.pid, child.process_id());
  }
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "Dravik Dravik_Init(argument=null)",
                "orvosdk KTMediaCAPI_Init2(log_file=\"C:\\\\log\\\\orvosdk.log\", log_file_len=18, "
                "log_file_units=18, log_dir=\"C:\\\\log\", log_dir_len=6, log_dir_units=6, "
                "data_dir=\"C:\\\\data\", data_dir_len=7, data_dir_units=7, result=0)",
                "orvosdk KTMediaCAPI_SetCallback_Fps(user=20816, arg2=0, callback=" +
                    std::to_string(registered->UInt("callback")) + ")",
                "orvosdk KTMediaCAPI_VurazerozUpdateBitrate(bitrate=60)",
                "orvosdk KTMediaCAPI_NewStreamId(name=\"room-x\", id_before=0, result=1, "
                "id_written=77)",
                "orvosdk KTMediaCAPI_CloseOrvoDownlinkStream(stream_id=77)",
                "orvosdk KTMediaCAPI_Uninit()",
                "Dravik Dravik_UnInit()",
            }));
  ASSERT_EQ(calls.size(), 8u);
  ASSERT_EQ(fired.thread_ids.size(), 1u);
  // calls[3] is the bitrate call made inside the callback. It runs on the library's firing thread,
  // not on the child's main thread that made the registration at calls[2].
  EXPECT_EQ(calls[3].tid, fired.thread_ids[0]);  // the callback ran on the library's thread
  EXPECT_NE(calls[3].tid, calls[2].tid);
  EXPECT_TRUE(control.WaitForDisconnection(standin::kOrvoModule));
  EXPECT_TRUE(control.WaitForDisconnection(standin::kDravikModule));
  EXPECT_TRUE(control.Errors().empty());
}

TEST(StandInCrossProcess, AChildEndingWhileFiringKeepsItsExitCodeAndReleasesTheTest) {
  StandInController control;
  StandInController::RemoveFromProcess();
  test_host::ChildProcess child;
  ASSERT_TRUE(StartChild(child, control, L"--exit-while-firing")) << child.last_error();
  ASSERT_TRUE(control.WaitForCall(entry::kSetCallbackFps));
  // Two threads with a huge count, so the request is still running when the child calls
  // ExitProcess.
  uint64_t ticket = control.FireAsync(FireSpec(Callback::kFps).Threads(2).Count(1000000000));
  std::optional<DWORD> exit_code = WaitForChild(child);
  ASSERT_TRUE(exit_code);
  // ExitProcess(-1) in the child gives the unsigned code 0xFFFFFFFF.
  EXPECT_EQ(*exit_code, 0xFFFFFFFFu);  // no stand-in code ran at exit to change it
  standin::FireResult result = control.WaitFire(ticket);
  EXPECT_FALSE(result.ok);
  // The child ended without Uninit, so the request ends because the connection closed, not because
  // it was stopped.
  EXPECT_EQ(result.error, "connection closed");
  EXPECT_TRUE(control.WaitForDisconnection(standin::kOrvoModule));
  EXPECT_TRUE(control.WaitForDisconnection(standin::kDravikModule));
}

TEST(StandInControl, EnvironmentBlockCarriesThePipeNameOnce) {
  StandInController control;
  // A stale value in this process's environment must be replaced in the block, not carried
  // alongside the new one.
  SetEnvironmentVariableW(L"ORVO_STANDIN_CONTROL", L"stale");
  std::wstring block = control.EnvironmentBlock({L"KV_EXTRA=1"});
  // Clears the stale value again, so it does not reach later tests.
  StandInController::RemoveFromProcess();
  std::vector<std::wstring> entries;
  // Entries are NUL-terminated strings, one after another, ending at the first empty one.
  for (const wchar_t* p = block.c_str(); *p; p += wcslen(p) + 1) entries.push_back(p);
  // The block must be exactly its entries plus one NUL each, plus the final NUL. For example,
  // "A=1" and "B=2" give 4 + 4 + 1 = 9 units, so nothing follows the terminator.
  EXPECT_EQ(block.size(), [&] {
    size_t size = 1;
    for (const std::wstring& e : entries) size += e.size() + 1;
    return size;
  }());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), control.EnvironmentEntry()), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), L"KV_EXTRA=1"), 1);
  // Exactly one entry of that name, so the stale value was replaced rather than kept.
  EXPECT_EQ(std::count_if(
                entries.begin(), entries.end(),
                [](const std::wstring& e) { return e.rfind(L"ORVO_STANDIN_CONTROL=", 0) == 0; }),
            1);
  // A path starting with "/" goes onto drive Z:, with slashes turned into backslashes and spaces
  // kept.
  EXPECT_EQ(standin::ToWindowsPath("/work/a b/c.dll"), L"Z:\\work\\a b\\c.dll");
}

}  // namespace
