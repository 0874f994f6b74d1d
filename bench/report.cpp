// The printed report: a table for people, BENCH lines for programs.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "bench.h"

namespace bench {

void Report::Fail(const std::string& what) {
  errors_.push_back(what);
  std::fprintf(stderr, "tamvex_bench: ERROR: %s\n", what.c_str());
}

void Progress(const std::string& what) {
  static const bool watched = isatty(STDERR_FILENO) == 1;
  if (watched) std::fprintf(stderr, "  running: %s\n", what.c_str());
}

namespace {

std::string Number(double v) {
  char b[32];
  double a = std::fabs(v);
  if (a >= 1e7) {
    std::snprintf(b, sizeof b, "%.3g", v);
  } else if (a >= 100) {
    std::snprintf(b, sizeof b, "%.0f", v);
  } else if (a >= 1) {
    std::snprintf(b, sizeof b, "%.2f", v);
  } else {
    std::snprintf(b, sizeof b, "%.3g", v);
  }
  return b;
}

std::string Ratio(double value, double reference) { return reference != 0 ? Number(value / reference) : "-"; }
std::string Reference(double reference) { return reference != 0 ? Number(reference) : "-"; }

}  // namespace

void Report::PrintTable(FILE* out) const {
  std::fprintf(out, "\n%-40s %11s %11s %7s %11s %7s  %s\n", "figure", "tamvex", "raw TCP", "vs raw", "ZeroMQ", "vs zmq",
               "unit");
  std::string group;
  for (const Figure& f : figures_) {
    if (f.group != group) {
      group = f.group;
      std::fprintf(out, "-- %s\n", group.c_str());
    }
    bool compared = f.baseline != 0 || f.zmq != 0;
    std::fprintf(out, "%-40s %11s %11s %7s %11s %7s  %s%s\n", f.name.c_str(), Number(f.value).c_str(),
                 Reference(f.baseline).c_str(), Ratio(f.value, f.baseline).c_str(), Reference(f.zmq).c_str(),
                 Ratio(f.value, f.zmq).c_str(), f.unit.c_str(),
                 compared ? (f.higherIsBetter ? ", higher is better" : ", lower is better") : "");
    if (!f.note.empty()) std::fprintf(out, "%-40s   ^ %s\n", "", f.note.c_str());
  }
  std::fprintf(out, "\n%s\n",
               failures() == 0 ? "no errors" : (std::to_string(failures()) + " error(s), listed above").c_str());
  std::fflush(out);
}

void Report::PrintMachine(FILE* out) const {
  for (const Figure& f : figures_) {
    std::fprintf(out, "BENCH name=%s value=%.6g unit=%s", f.name.c_str(), f.value, f.unit.c_str());
    if (f.baseline != 0) std::fprintf(out, " baseline=%.6g ratio=%.4f", f.baseline, f.value / f.baseline);
    if (f.zmq != 0) std::fprintf(out, " zmq=%.6g zmq_ratio=%.4f", f.zmq, f.value / f.zmq);
    if (f.baseline != 0 || f.zmq != 0) std::fprintf(out, " better=%s", f.higherIsBetter ? "higher" : "lower");
    if (!f.note.empty()) std::fprintf(out, " complete=0");
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "BENCH_RESULT errors=%d\n", failures());
  std::fflush(out);
}

}  // namespace bench
