/*
 * Records the process's module instance, using the program's own when passed null.
 */
#include "kelvane/app_module.h"

namespace kelvane {

HRESULT AppModule::Init(HINSTANCE instance) {
  instance_ = instance ? instance : ::GetModuleHandleW(nullptr);
  return S_OK;
}

void AppModule::Term() {
  instance_ = nullptr;
}

}  // namespace kelvane
