// Test stand-in for the crash-dump client Dravik.dll: its two exports, each recorded with the
// test's controller. Both use the C calling convention; the names are exported by a .def file.
#include <windows.h>

#include "stand_in_channel.h"

namespace {

standin::Channel& TheChannel() {
  // Never destroyed: see Channel.
  static standin::Channel* const channel = new standin::Channel("Dravik", nullptr);
  return *channel;
}

}  // namespace

extern "C" {

int __cdecl Dravik_Init(void* argument) {
  TheChannel().Call("Dravik_Init", standin::Fields().Pointer("argument", argument));
  return 0;
}

int __cdecl Dravik_UnInit() {
  TheChannel().Call("Dravik_UnInit", standin::Fields());
  // The library is freed right after this call: end the channel's thread first.
  TheChannel().Disconnect();
  return 0;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
