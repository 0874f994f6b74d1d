// The printed report: a table for people, BENCH lines for programs.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "bench.h"

namespace bench {

// Prints the error at once and also keeps it, so that Combine can carry it into the merged report.
void Report::Fail(const std::string& what) {
  errors_.push_back(what);
  std::fprintf(stderr, "tamvex_bench: ERROR: %s\n", what.c_str());
}

void Progress(const std::string& what) {
  // Checked once, on the first call. When stderr goes to a file or pipe, progress lines are
  // dropped.
  static const bool watched = isatty(STDERR_FILENO) == 1;
  if (watched) std::fprintf(stderr, "  running: %s\n", what.c_str());
}

namespace {

// Keeps numbers short enough for the table columns: 12345678 becomes 1.23e+07, 1234.6 becomes
// 1235, 3.14159 becomes 3.14 and 0.012345 becomes 0.0123. The size is judged without the sign.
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

// The median, lowest and highest of each run's value to its own reference.
Figure::Spread SpreadOf(const std::vector<const Figure*>& runs, double Figure::*reference) {
  std::vector<double> ratios;
  for (const Figure* f : runs) {
    // A reference of 0 means there is nothing to compare with, so that run adds no ratio. If no
    // run has one, the default Spread is returned.
    if (f->*reference != 0) ratios.push_back(f->value / (f->*reference));
  }
  Figure::Spread s;
  if (ratios.empty()) return s;
  s.mid = Percentile(ratios, 50);  // sorts them
  s.low = ratios.front();
  s.high = ratios.back();
  return s;
}

// A ratio as printed: one run's, or over repeated runs the median of theirs.
double RatioOf(const Figure& f, double reference, const Figure::Spread& spread) {
  // 0 stands for "no ratio", which RatioText prints as a dash.
  if (reference == 0) return 0;
  // The median of the ratios can differ from the ratio of the medians. Values 10, 20, 30 against
  // references 10, 5, 20 give ratios 1, 4, 1.5 with median 1.5, while the medians alone would give
  // 20 / 10 = 2.
  return f.runs > 1 ? spread.mid : f.value / reference;
}

std::string RatioText(double ratio) { return ratio != 0 ? Number(ratio) : "-"; }

// Starts with a comma because it is appended to the unit column, as in ", 3 runs, vs raw
// 1.02-1.10". A single run has no spread and gives an empty string.
std::string SpreadText(const Figure& f) {
  if (f.runs < 2) return "";
  std::string t = ", " + std::to_string(f.runs) + " runs";
  if (f.vsRaw.high != 0) t += ", vs raw " + Number(f.vsRaw.low) + "-" + Number(f.vsRaw.high);
  if (f.vsZmq.high != 0) t += ", vs zmq " + Number(f.vsZmq.low) + "-" + Number(f.vsZmq.high);
  return t;
}

std::string Reference(double reference) { return reference != 0 ? Number(reference) : "-"; }

}  // namespace

void Report::PrintTable(FILE* out) const {
  std::fprintf(out, "\n%-40s %11s %11s %7s %11s %7s  %s\n", "figure", "tamvex", "raw TCP", "vs raw", "ZeroMQ", "vs zmq",
               "unit");
  std::string group;
  for (const Figure& f : figures_) {
    // A heading is printed whenever the group changes, so figures of one group must be adjacent to
    // share a heading.
    if (f.group != group) {
      group = f.group;
      std::fprintf(out, "-- %s\n", group.c_str());
    }
    // Which direction is better is only worth printing when there is a reference to compare with.
    bool compared = f.baseline != 0 || f.zmq != 0;
    std::fprintf(out, "%-40s %11s %11s %7s %11s %7s  %s%s%s\n", f.name.c_str(), Number(f.value).c_str(),
                 Reference(f.baseline).c_str(), RatioText(RatioOf(f, f.baseline, f.vsRaw)).c_str(),
                 Reference(f.zmq).c_str(), RatioText(RatioOf(f, f.zmq, f.vsZmq)).c_str(), f.unit.c_str(),
                 compared ? (f.higherIsBetter ? ", higher is better" : ", lower is better") : "",
                 SpreadText(f).c_str());
    if (!f.note.empty()) std::fprintf(out, "%-40s   ^ %s\n", "", f.note.c_str());
  }
  std::fprintf(out, "\n%s\n",
               failures() == 0 ? "no errors" : (std::to_string(failures()) + " error(s), listed above").c_str());
  std::fflush(out);
}

// One line of key=value pairs per figure. Keys for a missing reference are left out rather than
// written as 0, so a reader must treat them as optional.
void Report::PrintMachine(FILE* out) const {
  for (const Figure& f : figures_) {
    std::fprintf(out, "BENCH name=%s value=%.6g unit=%s", f.name.c_str(), f.value, f.unit.c_str());
    if (f.baseline != 0) std::fprintf(out, " baseline=%.6g ratio=%.4f", f.baseline, RatioOf(f, f.baseline, f.vsRaw));
    if (f.zmq != 0) std::fprintf(out, " zmq=%.6g zmq_ratio=%.4f", f.zmq, RatioOf(f, f.zmq, f.vsZmq));
    if (f.baseline != 0 || f.zmq != 0) std::fprintf(out, " better=%s", f.higherIsBetter ? "higher" : "lower");
    // The note's text stays in the table; programs only learn that the figure carries one.
    if (!f.note.empty()) std::fprintf(out, " complete=0");
    if (f.runs > 1) {
      std::fprintf(out, " runs=%d", f.runs);
      if (f.vsRaw.high != 0) std::fprintf(out, " ratio_low=%.4f ratio_high=%.4f", f.vsRaw.low, f.vsRaw.high);
      if (f.vsZmq.high != 0) std::fprintf(out, " zmq_ratio_low=%.4f zmq_ratio_high=%.4f", f.vsZmq.low, f.vsZmq.high);
    }
    std::fprintf(out, "\n");
  }
  // Written even when there are no figures, as the closing line.
  std::fprintf(out, "BENCH_RESULT errors=%d\n", failures());
  std::fflush(out);
}

// Merges repeated runs into one report. The first run decides which figures appear and in what
// order; the others are matched by name, and a figure that only a later run has is not carried
// over. Errors of all runs are kept.
Report Report::Combine(const std::vector<Report>& runs) {
  Report all;
  if (runs.empty()) return all;
  for (const Report& r : runs) all.errors_.insert(all.errors_.end(), r.errors_.begin(), r.errors_.end());
  for (const Figure& first : runs.front().figures_) {
    std::vector<const Figure*> same;
    for (const Report& r : runs) {
      for (const Figure& f : r.figures_) {
        if (f.name == first.name) {
          // Points into runs, so nothing is copied until the medians are taken.
          same.push_back(&f);
          break;
        }
      }
    }
    std::vector<double> values, baselines, zmqs;
    // Name, group, unit and direction come from the first run; the numbers are replaced below.
    Figure m = first;
    m.note.clear();
    for (const Figure* f : same) {
      values.push_back(f->value);
      // Zeros are left out, since a run without a reference would otherwise pull the median down.
      // If none has one, Percentile returns 0 for the empty list and the reference stays absent.
      if (f->baseline != 0) baselines.push_back(f->baseline);
      if (f->zmq != 0) zmqs.push_back(f->zmq);
      if (m.note.empty()) m.note = f->note;  // one run that did not complete says so
    }
    m.value = Percentile(values, 50);
    m.baseline = Percentile(baselines, 50);
    m.zmq = Percentile(zmqs, 50);
    // Counts the runs that had this figure, which may be fewer than were combined. At 1, RatioOf
    // falls back to plain division.
    m.runs = static_cast<int>(same.size());
    // Ratios are taken from the separate runs, not from the medians above, so each value is set
    // against the reference measured in its own run.
    m.vsRaw = SpreadOf(same, &Figure::baseline);
    m.vsZmq = SpreadOf(same, &Figure::zmq);
    all.figures_.push_back(m);
  }
  return all;
}

}  // namespace bench
