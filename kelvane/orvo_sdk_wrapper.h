// The run-time binding to the media library orvosdk.dll: loads it from the "orvosdk" folder beside
// the program, resolves its 29 entry points in a fixed order and initialises it with the per-user
// log and data folders. Every other part of the player calls the library through the slots of the
// one process-wide wrapper, g_sdk_wrapper.
//
// The slots are written only by Initialize (on the UI thread, before anything calls the library)
// and only read afterwards, from the UI thread and from the library's callback threads; the
// wrapper has no lock.
#ifndef KELVANE_ORVO_SDK_WRAPPER_H_
#define KELVANE_ORVO_SDK_WRAPPER_H_

#include <windows.h>

#include "base/lazy_instance.h"
#include "kelvane/orvo_sdk_api.h"

namespace orvo {

class OrvoSdkWrapper {
 public:
  // Loads the library, resolves every entry point in slot order (stopping at the first missing
  // one) and calls KTMediaCAPI_Init2. True only when all three succeed. A module held from an
  // earlier call is freed first, without KTMediaCAPI_Uninit.
  bool Initialize();

  // When the library is loaded: KTMediaCAPI_Uninit, then FreeLibrary. Idempotent.
  void UnInitialize();

  // The module handle of orvosdk.dll; null while not loaded.
  HMODULE module = nullptr;

  // One slot per entry point, in slot order; null until resolved.
#define ORVO_SDK_DECLARE_SLOT(name, result, args) sdk::name##_fn name = nullptr;
  ORVO_SDK_ENTRY_POINTS(ORVO_SDK_DECLARE_SLOT)
#undef ORVO_SDK_DECLARE_SLOT
};

// The process-wide binding, created on first use; its at-exit hook frees nothing.
extern base::LazyInstance<OrvoSdkWrapper>::DestructorAtExit g_sdk_wrapper;

}  // namespace orvo

#endif  // KELVANE_ORVO_SDK_WRAPPER_H_
