// The listener's log lines name the listener's source, tindrel_window, also where they are written
// from the files that hold its mouse and controller code: tooling that reads the log filters the
// listener's lines by that name. (The line number is the one in the file that writes the line.)
#ifndef TINDREL_WINDOW_LOG_H_
#define TINDREL_WINDOW_LOG_H_

#include "base/logging.h"

#define WINDOW_LOG(severity) \
  ::logging::LogMessage("tindrel_window.cc", __LINE__, ::logging::LOGGING_##severity).stream()

#endif  // TINDREL_WINDOW_LOG_H_
