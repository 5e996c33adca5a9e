// A small program that uses the stand-ins the way the player does, from a process of its own:
// loads Dravik.dll and orvosdk.dll from the folders beside it, calls a few entries, registers a
// frame-rate callback that passes each rate on to KTMediaCAPI_VurazerozUpdateBitrate, waits for
// one callback, then shuts both libraries down.
// Exit code: 0 when KTMediaCAPI_Init2 answered true, 3 when it answered false, 2 when a library or
// an entry is missing, 4 when no callback came within 20 s.
// With --exit-while-firing it ends with ExitProcess(-1) right after the first callback, without
// shutting anything down, as the player does on its start-up failures.
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

using Init2Fn = bool(WINAPI*)(const wchar_t*, int32_t, const wchar_t*, int32_t, const wchar_t*,
                              int32_t);
using VoidFn = void(WINAPI*)();
using NewStreamIdFn = bool(WINAPI*)(const char*, uint64_t*);
using StreamFn = void(WINAPI*)(uint64_t);
using BitrateFn = void(WINAPI*)(uint32_t);
using SetCallbackFn = void(WINAPI*)(void*, int32_t, void*);
using DravikInitFn = int(__cdecl*)(void*);
using DravikUnInitFn = int(__cdecl*)();

BitrateFn g_update_bitrate = nullptr;
HANDLE g_called = nullptr;

void WINAPI OnFps(void* user, uint32_t, int32_t fps) {
  g_update_bitrate(static_cast<uint32_t>(fps));
  SetEvent(g_called);
}

void WINAPI OnFpsQuietly(void* user, uint32_t, int32_t fps) { SetEvent(g_called); }

template <typename T>
T Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring Folder() {
  wchar_t path[MAX_PATH * 4];
  DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring folder(path, size);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool exit_while_firing = argc > 1 && std::string(argv[1]) == "--exit-while-firing";
  const DWORD kSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  std::wstring folder = Folder();
  HMODULE dravik =
      LoadLibraryExW((folder + L"dravik_stand_in\\Dravik.dll").c_str(), nullptr, kSearch);
  HMODULE orvo =
      LoadLibraryExW((folder + L"orvosdk_stand_in\\orvosdk.dll").c_str(), nullptr, kSearch);
  if (!dravik || !orvo) return 2;
  auto dravik_init = Resolve<DravikInitFn>(dravik, "Dravik_Init");
  auto dravik_uninit = Resolve<DravikUnInitFn>(dravik, "Dravik_UnInit");
  auto init2 = Resolve<Init2Fn>(orvo, "KTMediaCAPI_Init2");
  auto uninit = Resolve<VoidFn>(orvo, "KTMediaCAPI_Uninit");
  auto new_stream_id = Resolve<NewStreamIdFn>(orvo, "KTMediaCAPI_NewStreamId");
  auto close_downlink = Resolve<StreamFn>(orvo, "KTMediaCAPI_CloseOrvoDownlinkStream");
  auto set_fps = Resolve<SetCallbackFn>(orvo, "KTMediaCAPI_SetCallback_Fps");
  g_update_bitrate = Resolve<BitrateFn>(orvo, "KTMediaCAPI_VurazerozUpdateBitrate");
  if (!dravik_init || !dravik_uninit || !init2 || !uninit || !new_stream_id || !close_downlink ||
      !set_fps || !g_update_bitrate) {
    return 2;
  }
  g_called = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  dravik_init(nullptr);
  const wchar_t kLogFile[] = L"C:\\log\\orvosdk.log";
  const wchar_t kLogDir[] = L"C:\\log";
  const wchar_t kDataDir[] = L"C:\\data";
  bool ready = init2(kLogFile, 18, kLogDir, 6, kDataDir, 7);
  set_fps(
      reinterpret_cast<void*>(0x5150), 0,
      exit_while_firing ? reinterpret_cast<void*>(&OnFpsQuietly) : reinterpret_cast<void*>(&OnFps));
  bool called = WaitForSingleObject(g_called, 20000) == WAIT_OBJECT_0;
  if (exit_while_firing) ExitProcess(called ? 0xFFFFFFFFu : 4u);
  uint64_t stream_id = 0;
  new_stream_id("room-x", &stream_id);
  close_downlink(stream_id);
  uninit();
  FreeLibrary(orvo);
  dravik_uninit();
  FreeLibrary(dravik);
  if (!called) return 4;
  return ready ? 0 : 3;
}
