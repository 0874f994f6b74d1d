// The library's diagnostic log: a ring of the last 1001 entries, each stamped
// with the local date and time, kept in a profile file together with the
// number of the key that the next entry uses.
#pragma once

#include "platform/platform.h"

namespace tvx {

constexpr const char* kLogFileName = "nb3kdrv.log";

// Appends one entry ("Time:Y-M-D, h:m:s-->text") under key Log<Count> of
// section "Log" and advances "Count" of section "Total" (after 1000 comes 0;
// a stored count outside 0..1000 starts the ring again at 0).  The entry is
// one line: the text's final line break is dropped and any other line break
// becomes a space; a text too long for an entry is cut.  Needs none of the
// driver's state: callable at any time, from any thread and any process;
// concurrent writers take turns.  Never holds its caller for long: an entry
// that cannot have the file within about 100 ms, or whose file is not a
// regular file of bounded size, is not written.  Failures to read or write
// the file are ignored: logging never stops the caller.  A child of fork
// logs as any process does: it inherits no write under way, none of the
// parent's queued entries, and no hold on the file's lock.
void WriteLog(const char* text);
// The same, stamped with the given time.
void WriteLogAt(const char* text, const plat::LocalTime& when);
// For tests: called on the thread that writes a batch once its write is done
// or given up, while the batch still counts as under way and before the
// file's lock is let go (nullptr: nothing is called).
using LogBatchObserver = void (*)();
void SetLogBatchObserver(LogBatchObserver observer);

}  // namespace tvx
