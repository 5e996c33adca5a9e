// The program's application-module object: the process-wide record of the module instance that
// the windowing code of a GUI program expects to find, initialised first and terminated last.
#ifndef KELVANE_APP_MODULE_H_
#define KELVANE_APP_MODULE_H_

#include <windows.h>

namespace kelvane {

class AppModule {
 public:
  // Records the module instance (the program's own when null). Always S_OK.
  HRESULT Init(HINSTANCE instance);
  // Forgets it again.
  void Term();

  HINSTANCE instance() const { return instance_; }

 private:
  HINSTANCE instance_ = nullptr;
};

}  // namespace kelvane

#endif  // KELVANE_APP_MODULE_H_
