// The C++ layer (tamvex.hpp) on the unpaced one-way run, beside the C
// interface's own figure from the same run of the program.
#pragma once

#include "bench.h"

namespace bench {

// Framed 100-byte packets, unpaced, through Driver, Window, Channel and the
// notification variant; runs alternate with the C interface's and each
// side's median is reported.  Needs the driver started (LibraryStart).
void CppLayerFigures(const Settings& s, Report& report);

}  // namespace bench
