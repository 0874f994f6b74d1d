// The library's diagnostic log: a ring of the last 1001 entries, each stamped
// with the local date and time, kept in a profile file together with the
// number of the key that the next entry uses.
#pragma once

#include "platform/platform.h"

namespace tvx {

constexpr const char* kLogFileName = "nb3kdrv.log";

// Appends one entry ("Time:Y-M-D, h:m:s-->text") under key Log<Count> of
// section "Log" and advances "Count" of section "Total" (after 1000 comes 0).
// Needs none of the driver's state: callable at any time, from any thread and
// any process; concurrent writers are serialised, so no entry is lost.  A
// text too long for an entry is cut.  Failures to read or write the file are
// ignored: logging never stops the caller.
void WriteLog(const char* text);
// The same, stamped with the given time.
void WriteLogAt(const char* text, const plat::LocalTime& when);

}  // namespace tvx
