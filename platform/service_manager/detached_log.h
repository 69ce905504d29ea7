// Where a detached daemon logs when no --log-file is given: the system log
// when a logger listens at its socket, else the fallback file, so that the
// log of a machine without a system logger is kept instead of lost. Called
// once, before detaching; not thread-safe.
#pragma once

#include <string>

#include "program_support/program_log.h"

namespace quorvel::manager {

enum class DetachedLog { kSystemLog, kFallbackFile, kNone };

// Points output at the system log at systemLogPath or, when nothing listens
// there, at fallbackPath (its directory made 0750 when missing, the file
// created 0640, never through a symbolic link), saying so in one warning.
// kNone, with *error as one line, when neither can be had.
DetachedLog useDetachedLog(ProgramLog& output, const std::string& systemLogPath,
                           const std::string& fallbackPath, std::string* error);

}  // namespace quorvel::manager
