// The HTML page of a run, drawn from its events.
#include "run_report.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <exception>

using nlohmann::json;

namespace {

// The SVG, in pixels: the plot's height and margins; the top margin grows with the rows of
// marker labels above the plot.
const double WIDTH = 960, PLOT_HEIGHT = 314;
// LEFT and RIGHT leave room for the percent and CPU labels beside the plot, BOTTOM for the tick
// labels 18 pixels and the axis title 40 pixels below it. Without markers the picture is 16 + 314
// + 50 = 380 pixels high.
const double LEFT = 60, RIGHT = 70, TOP_BASE = 16, BOTTOM = 50;
// Marker labels: 10-pixel text forced to a width of LABEL_CHAR per character (textLength),
// so the layout knows each label's box exactly, whatever font the browser picks.
const double LABEL_FONT = 10, LABEL_CHAR = 6, LABEL_ROW = 14, LABEL_PAD = 4;
// Status messages come once a second; a longer silence (a suspended application, a restart)
// is no line.
const double STATUS_GAP = 2.5;

// Works for element text and for double-quoted attribute values alike. One pass over the input
// keeps the ampersands it writes itself from being escaped again; bytes of multi-byte UTF-8
// characters fall through to the default case unchanged.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A number as the page writes it: C conventions, shortest that reads back closely.
std::string num(double x) {
  // NaN and infinity become 0, since "nan" or "inf" would be no valid SVG coordinate. Ten
  // significant digits hide binary rounding: 0.1 + 0.2 is written as 0.3.
  char buf[64];
  snprintf(buf, sizeof buf, "%.10g", std::isfinite(x) ? x : 0.0);
  return buf;
}

// A missing field and one of another type both give 0, so an event without a usable "t" is drawn
// at the left edge.
double number_of(const json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A string comes back bare, without JSON quotes; other values come as compact JSON, such as 12 or
// true. The replace handler matters for strings nested in arrays or objects: with the default
// handler, dump throws on invalid UTF-8. The result is not escaped for HTML.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Values of an event that never throw, whatever type a field has.
std::string str_of(const json& e, const char* key) {
  auto it = e.find(key);
  return it == e.end() ? "" : text_of(*it);
}
// Just the boolean true counts; a missing field, 1 or "true" reads as not sent.
bool sent_of(const json& e) {
  auto it = e.find("sent");
  return it != e.end() && it->is_boolean() && it->get<bool>();
}
// Returns a copy, with null standing for a missing field, which text_of then turns into an empty
// cell.
json field(const json& e, const char* key) {
  auto it = e.find(key);
  return it == e.end() ? json(nullptr) : *it;
}

// Maps times and values to pixels. Both maxima are divisors and must stay above zero; timeline
// sees to that. With t_max 100, t = 50 lands at 60 + 0.5 * 830 = 475. SVG's y grows downwards,
// hence the 1 - f. x() does not use top, so labels can be laid out before top is known.
struct SCALE {
  double t_max = 1, cpu_max = 1;
  double top = TOP_BASE;  // y of the plot's top edge
  double height() const { return top + PLOT_HEIGHT + BOTTOM; }
  double x(double t) const { return LEFT + t / t_max * (WIDTH - LEFT - RIGHT); }
  double y_fraction(double f) const { return top + (1 - f) * PLOT_HEIGHT; }
  double y_cpu(double c) const { return top + (1 - c / cpu_max) * PLOT_HEIGHT; }
};

// A round step for about n ticks over range.
double tick_step(double range, int n) {
  // Takes the first of 1, 2, 5 or 10 times a power of ten that is not below range / n: for range
  // 250 and n 10, raw is 25, p is 10, 20 is too small and the step is 50. The range must be above
  // zero, because a zero range gives step 0 and the tick loop in axes would not end.
  double raw = range / n;
  double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  // The floor puts raw below 10 * p, so the loop normally returns; this covers rounding in log10
  // and pow.
  return 10 * p;
}

// Draws the frame, the grid and both scales. It needs the final s.top, so it can run only after
// the label rows have been counted.
void axes(std::string& svg, const SCALE& s) {
  double bottom = s.top + PLOT_HEIGHT, right = WIDTH - RIGHT;
  svg += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(s.top) + "\" width=\"" + num(right - LEFT) +
         "\" height=\"" + num(PLOT_HEIGHT) + "\" fill=\"#fbfbfb\" stroke=\"#999\"/>\n";
  // The same five grid lines serve both scales, percent on the left and CPU seconds on the right.
  // This reads well because timeline makes cpu_max four times a round step: with 20 the right side
  // shows 0, 5, 10, 15 and 20 s.
  for (int i = 0; i <= 4; i++) {
    double f = i / 4.0;
    double y = s.y_fraction(f);
    svg += "<line x1=\"" + num(LEFT) + "\" x2=\"" + num(right) + "\" y1=\"" + num(y) + "\" y2=\"" +
           num(y) + "\" stroke=\"#e4e4e4\"/>\n";
    svg += "<text class=\"axis\" x=\"" + num(LEFT - 6) + "\" y=\"" + num(y + 4) +
           "\" text-anchor=\"end\" fill=\"#1f5fbf\">" + num(f * 100) + "%</text>\n";
    svg += "<text class=\"axis\" x=\"" + num(right + 6) + "\" y=\"" + num(y + 4) +
           "\" fill=\"#c0601a\">" + num(s.cpu_max * f) + " s</text>\n";
  }
  double step = tick_step(s.t_max, 10);
  // Adding a step such as 0.2 again and again gathers rounding error; the slack of 1e-9 keeps a
  // tick that is due exactly at t_max. The last tick may fall short of the right edge: with t_max
  // 37 the step is 5 and the last tick 35.
  for (double t = 0; t <= s.t_max + 1e-9; t += step) {
    double x = s.x(t);
    svg += "<line x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(bottom) + "\" y2=\"" +
           num(bottom + 5) + "\" stroke=\"#999\"/>\n";
    svg += "<text class=\"axis\" x=\"" + num(x) + "\" y=\"" + num(bottom + 18) +
           "\" text-anchor=\"middle\">" + num(t) + "</text>\n";
  }
  svg += "<text class=\"axis\" x=\"" + num((LEFT + right) / 2) + "\" y=\"" + num(bottom + 40) +
         "\" text-anchor=\"middle\">wall time (s)</text>\n";
}

// One vertical marker across the plot, with its label above it.
struct MARK {
  // Goes into the class attribute unescaped, so marks_of must give it fixed words and no text
  // taken freely from an event.
  std::string kind;
  double t;
  // Borrowed, not owned: marks_of passes string literals, which outlive the mark.
  const char* colour;
  // Plain text; draw_mark escapes it, so escaping it earlier would show the entities on the page.
  std::string label;
  // Pasted into the tag as it is, so it must start with a space and have its values escaped
  // already.
  std::string data;  // extra attributes
  int row = 0;       // of labels, 0 next to the plot
  bool to_left = false;  // the label ends at the line instead of starting there
};

// draw_mark forces this same width on the text, so the box reserved in the layout is the box
// drawn. size() counts bytes: "restart 2" has 9 and takes 54 pixels.
double label_width(const std::string& label) { return LABEL_CHAR * label.size(); }

// Puts each label on the lowest row where it overlaps no other label, to the right of its
// line, or to the left where the plot ends first. Returns the number of rows used.
int lay_out_labels(std::vector<MARK>& marks, const SCALE& s) {
  // Rows are filled greedily in event order: an earlier label keeps its place and a later one
  // moves up until it fits.
  std::vector<std::vector<std::pair<double, double>>> rows;  // taken [from, to] per row
  for (MARK& m : marks) {
    double x = s.x(m.t), w = label_width(m.label);
    // The plot ends at x = 890. "checkpoint" is 60 pixels wide, so at x = 880 it would reach 942
    // and is turned to the left, taking 818 to 878. It stays on the right if turning would push it
    // past the picture's left edge.
    m.to_left = x + 2 + w > WIDTH - RIGHT && x - 2 - w >= 0;
    double from = m.to_left ? x - 2 - w : x + 2, to = from + w;
    size_t r = 0;
    for (; r < rows.size(); r++) {
      bool free = true;
      for (const auto& taken : rows[r]) {
        // Boxes less than LABEL_PAD apart count as overlapping. Next to a label ending at 160, one
        // starting at 163 must go to another row, while one starting at 164 may stay.
        if (from < taken.second + LABEL_PAD && taken.first < to + LABEL_PAD) free = false;
      }
      if (free) break;
    }
    // No existing row had room. A new row is empty, so a label of any width finds its place there.
    if (r == rows.size()) rows.emplace_back();
    rows[r].push_back({from, to});
    m.row = (int)r;
  }
  return (int)rows.size();
}

// Draws one marker as a group. lay_out_labels must have set row and to_left, and s.top must
// already include the label rows.
void draw_mark(std::string& svg, const SCALE& s, const MARK& m) {
  double x = s.x(m.t);
  // The baseline of row 0 lies 6 pixels above the plot, and each further row 14 pixels higher.
  // With three rows top is 16 + 42 = 58, so a label on row 2 stands at y = 58 - 6 - 28 = 24, still
  // inside the picture.
  double label_y = s.top - 6 - LABEL_ROW * m.row;
  svg += "<g class=\"mark " + m.kind + "\" data-t=\"" + num(m.t) + "\"" + m.data + ">";
  svg += "<line x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(label_y + 3) +
         "\" y2=\"" + num(s.top + PLOT_HEIGHT) + "\" stroke=\"" + m.colour +
         "\" stroke-dasharray=\"4 3\"/>";
  // The anchor must follow to_left: with "end" the text grows leftwards from x - 2, which is the
  // box the layout reserved.
  svg += "<text class=\"label\" x=\"" + num(m.to_left ? x - 2 : x + 2) + "\" y=\"" +
         num(label_y) + "\" font-size=\"" + num(LABEL_FONT) + "\" textLength=\"" +
         num(label_width(m.label)) + "\" lengthAdjust=\"spacingAndGlyphs\"" +
         (m.to_left ? " text-anchor=\"end\"" : "") + " fill=\"" + m.colour + "\">" +
         escape(m.label) + "</text>";
  // Browsers show an SVG title as a tooltip, which gives the exact time that the label leaves out.
  svg += "<title>" + escape(m.label) + " at " + num(m.t) + " s</title></g>\n";
}

// The markers of the events, in order.
std::vector<MARK> marks_of(const std::vector<json>& events) {
  std::vector<MARK> marks;
  // Highest checkpoint CPU time so far. Statuses repeat the value, so only a rise makes a marker:
  // 0, 0, 12, 12, 25 gives two. A value that falls back makes none until it passes the old
  // maximum. summary_table counts by the same rule, so change both together.
  double checkpoint_seen = 0;
  for (const json& e : events) {
    std::string kind = str_of(e, "event");
    double t = number_of(e, "t");
    if (kind == "status") {
      double checkpoint = number_of(e, "checkpoint_cpu_time");
      if (checkpoint > checkpoint_seen) {
        checkpoint_seen = checkpoint;
        marks.push_back({"checkpoint", t, "#2a8a3a", "checkpoint",
                         " data-checkpoint-cpu=\"" + num(checkpoint) + "\""});
      }
    } else if (kind == "start") {
      // A start event without a run number reads as 0 and is labelled a plain start.
      int run = (int)number_of(e, "run");
      marks.push_back({run > 1 ? "restart" : "start", t, "#7a3fb0",
                       run > 1 ? "restart " + std::to_string(run) : "start",
                       " data-run=\"" + num(run) + "\""});
    } else if (kind == "action" && sent_of(e)) {
      // Actions that were not sent get no marker, just as they neither open nor close a suspended
      // stretch in timeline.
      std::string action = str_of(e, "action");
      marks.push_back({"action", t, action == "kill" ? "#c01a1a" : "#555", action,
                       " data-action=\"" + escape(action) + "\""});
    } else if (kind == "trickle_up") {
      marks.push_back({"trickle", t, "#b08a00", "trickle", ""});
    } else if (kind == "exit") {
      // The outcome is escaped for the attribute but not for the label, which draw_mark escapes.
      marks.push_back({"exit", t, "#333", "exit: " + str_of(e, "outcome"),
                       " data-outcome=\"" + escape(str_of(e, "outcome")) + "\""});
    } else if (kind == "end") {
      marks.push_back({"end", t, "#000", "end: " + str_of(e, "outcome"),
                       " data-outcome=\"" + escape(str_of(e, "outcome")) + "\""});
    } else if (kind == "timeout" || kind == "interrupted" || kind == "hint") {
      // The condition limits kind to three fixed words, so it can serve as the class name here.
      marks.push_back({kind, t, "#c01a1a", kind == "hint" ? "hint: " + str_of(e, "hint") : kind,
                       ""});
    }
  }
  return marks;
}

// The two curves, one point per status event; a curve is broken where the statuses stop for
// a while or a new run begins, so that no line is drawn where nothing was reported. On the
// CPU curve the points where the value changed are marked: the wrapper samples its task's CPU
// time every ten seconds and repeats the last sample meanwhile.
void curves(std::string& svg, const SCALE& s, const std::vector<json>& events) {
  // One string of points per unbroken stretch. Both start with one empty string, because back() is
  // used before any break has added another.
  std::vector<std::string> fraction_lines(1), cpu_lines(1);
  std::string points, samples;
  // -1 means no status yet. It also makes the first status count as a new run, so its CPU value
  // gets a sample square.
  double last_t = -1, last_cpu = -1;
  int last_run = -1;
  for (const json& e : events) {
    if (str_of(e, "event") != "status") continue;
    double t = number_of(e, "t");
    int run = (int)number_of(e, "run");
    // Clamped for drawing alone: a reported 1.2 is drawn on the 100% line, while the circle's
    // data-value below still says 1.2.
    double f = std::min(1.0, std::max(0.0, number_of(e, "fraction_done")));
    double cpu = number_of(e, "cpu_time");
    bool new_run = run != last_run;
    // Statuses at 10 s and 12 s are joined; a next one at 15 s starts a new stretch, as 3 exceeds
    // STATUS_GAP. The test of last_t keeps the first status from leaving an empty stretch behind.
    // Both curves break at the same places.
    if (last_t >= 0 && (new_run || t - last_t > STATUS_GAP)) {
      fraction_lines.emplace_back();
      cpu_lines.emplace_back();
    }
    std::string data = " data-t=\"" + num(t) + "\" data-run=\"" + num(run) + "\"";
    fraction_lines.back() += num(s.x(t)) + "," + num(s.y_fraction(f)) + " ";
    cpu_lines.back() += num(s.x(t)) + "," + num(s.y_cpu(cpu)) + " ";
    points += "<circle class=\"point fraction\"" + data + " data-value=\"" +
              num(number_of(e, "fraction_done")) + "\" cx=\"" + num(s.x(t)) + "\" cy=\"" +
              num(s.y_fraction(f)) + "\" r=\"2.5\" fill=\"#1f5fbf\"/>\n";
    points += "<circle class=\"point cpu\"" + data + " data-value=\"" + num(cpu) + "\" cx=\"" +
              num(s.x(t)) + "\" cy=\"" + num(s.y_cpu(cpu)) + "\" r=\"2\" fill=\"#c0601a\"/>\n";
    // An exact comparison is enough, since a repeated sample carries the identical number. A new
    // run gets a square even if its first value equals the last one before it.
    if (new_run || cpu != last_cpu) {
      samples += "<rect class=\"sample cpu\"" + data + " data-value=\"" + num(cpu) + "\" x=\"" +
                 num(s.x(t) - 4) + "\" y=\"" + num(s.y_cpu(cpu) - 4) +
                 "\" width=\"8\" height=\"8\" fill=\"#fff\" stroke=\"#c0601a\" stroke-width=\"1.5\">"
                 "<title>CPU time " + num(cpu) + " s, measured at " + num(t) + " s</title></rect>\n";
    }
    last_t = t;
    last_cpu = cpu;
    last_run = run;
  }
  for (const std::string& l : fraction_lines) {
    // Empty only when there was no status event, as each later stretch gets a point as soon as it
    // is opened. A stretch of a single point shows no line, but its circle remains visible.
    if (l.empty()) continue;
    svg += "<polyline class=\"curve fraction\" points=\"" + l +
           "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>\n";
  }
  for (const std::string& l : cpu_lines) {
    if (l.empty()) continue;
    svg += "<polyline class=\"curve cpu\" points=\"" + l +
           "\" fill=\"none\" stroke=\"#c0601a\" stroke-width=\"2\"/>\n";
  }
  // Later SVG elements are painted over earlier ones, so the circles and squares were collected
  // apart and go on top of both curves.
  svg += points;
  svg += samples;
}

// The order matters: the events fix the time and CPU ranges, these place the labels, the label
// rows fix s.top, and only then can anything be drawn. Elements are painted in the order added:
// axes, suspended bands, markers, curves.
std::string timeline(const std::vector<json>& events) {
  SCALE s;
  s.cpu_max = 0;  // the axis fits the CPU time used, however little
  for (const json& e : events) {
    // Every kind of event widens the time axis, so late markers still fit. The default of 1 stays
    // as the minimum and keeps x() from dividing by zero.
    s.t_max = std::max(s.t_max, number_of(e, "t"));
    if (str_of(e, "event") == "status") {
      s.cpu_max = std::max(s.cpu_max, number_of(e, "cpu_time"));
      s.cpu_max = std::max(s.cpu_max, number_of(e, "checkpoint_cpu_time"));
    }
  }
  // Rounds up so that the quarter lines of axes fall on round values: 37 s gives a step of 10 and
  // an axis to 40. Without any CPU time, 1 avoids a division by zero.
  s.cpu_max = s.cpu_max > 0 ? tick_step(s.cpu_max, 4) * 4 : 1;
  std::vector<MARK> marks = marks_of(events);
  int rows = lay_out_labels(marks, s);
  // Must come before the first use of s.height() and before axes; both depend on it.
  s.top = TOP_BASE + LABEL_ROW * rows;
  std::string svg = "<svg class=\"timeline\" viewBox=\"0 0 " + num(WIDTH) + " " +
                    num(s.height()) + "\" width=\"" + num(WIDTH) + "\" height=\"" +
                    num(s.height()) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  axes(svg, s);

  // Suspended stretches, from a suspend sent to the resume, a new start or the end.
  double suspended_at = -1;
  // At least one pixel wide, so that a very short suspension can still be seen.
  auto band = [&](double from, double to) {
    svg += "<rect class=\"suspended\" data-from=\"" + num(from) + "\" data-to=\"" + num(to) +
           "\" x=\"" + num(s.x(from)) + "\" y=\"" + num(s.top) + "\" width=\"" +
           num(std::max(1.0, s.x(to) - s.x(from))) + "\" height=\"" + num(PLOT_HEIGHT) +
           "\" fill=\"#9aa\" fill-opacity=\"0.25\"><title>suspended " + num(from) + " to " +
           num(to) + " s</title></rect>\n";
  };
  for (const json& e : events) {
    std::string kind = str_of(e, "event");
    double t = number_of(e, "t");
    bool sent = sent_of(e);
    // A second suspend during a suspension changes nothing: the band keeps the time of the first.
    if (kind == "action" && sent && str_of(e, "action") == "suspend" && suspended_at < 0) {
      suspended_at = t;
    } else if (suspended_at >= 0 && ((kind == "action" && sent && str_of(e, "action") == "resume") ||
                                     kind == "start" || kind == "exit")) {
      band(suspended_at, t);
      suspended_at = -1;
    }
  }
  // Nothing closed the last suspension, so it reaches to the latest event time. An end event by
  // itself does not close a band in the loop.
  if (suspended_at >= 0) band(suspended_at, s.t_max);
  for (const MARK& m : marks) draw_mark(svg, s, m);
  curves(svg, s, events);
  svg += "</svg>\n";
  return svg;
}

// The name is escaped here, but the value is inserted as HTML: callers must escape any event text
// in it themselves.
void row(std::string& html, const std::string& name, const std::string& value) {
  html += "<tr><th>" + escape(name) + "</th><td>" + value + "</td></tr>\n";
}

// Returns finished HTML for row. A missing field or one that is no array shows as "none"; an
// element that is no string appears as its JSON text.
std::string lines_cell(const json& lines) {
  if (!lines.is_array() || lines.empty()) return "<span class=\"none\">none</span>";
  std::string text;
  for (const json& l : lines) text += escape(text_of(l)) + "\n";
  return "<pre>" + text + "</pre>";
}

// True when the run's main program was an application on the runtime (run-app).
bool application_run(const std::vector<json>& events) {
  // The first start event decides. Without one the answer is false, and the page uses the
  // wrapper's wording.
  for (const json& e : events) {
    if (str_of(e, "event") == "start") return str_of(e, "program") == "application";
  }
  return false;
}

// The check's findings as the terminal shows them: "job.xml:LINE:COLUMN: SEVERITY: MESSAGE".
std::string findings_cell(const json& findings) {
  if (!findings.is_array() || findings.empty()) return "<span class=\"none\">none</span>";
  std::string text;
  for (const json& f : findings) {
    // A finding without a file concerns the folder as a whole and has no position to show.
    std::string where = str_of(f, "file").empty()
                            ? "job folder"
                            : str_of(f, "file") + ":" + str_of(f, "line") + ":" + str_of(f, "column");
    text += escape(where + ": " + str_of(f, "severity") + ": " + str_of(f, "message")) + "\n";
  }
  return "<pre>" + text + "</pre>";
}

std::string summary_table(const std::vector<json>& events) {
  // Null means that no such event was seen. When a kind occurs more than once, the last one wins.
  json end = nullptr;
  json last_status = nullptr;
  json check = nullptr;
  int checkpoints = 0, suspends = 0;
  double checkpoint_seen = 0;
  for (const json& e : events) {
    std::string kind = str_of(e, "event");
    if (kind == "end") end = e;
    if (kind == "check") check = e;
    if (kind == "status") {
      last_status = e;
      if (number_of(e, "checkpoint_cpu_time") > checkpoint_seen) {
        checkpoint_seen = number_of(e, "checkpoint_cpu_time");
        checkpoints++;
      }
    }
    // Counts every suspend sent, even one during a suspension, so the number can exceed the bands
    // in the timeline.
    if (kind == "action" && sent_of(e) && str_of(e, "action") == "suspend") suspends++;
  }
  std::string html = "<table class=\"summary\">\n";
  if (end.is_null()) {
    row(html, "outcome", "<span class=\"none\">the run has no end event</span>");
  } else {
    row(html, "outcome", escape(str_of(end, "outcome")));
    row(html, "how the job ended", escape(str_of(end, "meaning")));
    row(html, "exit status", escape(text_of(field(end, "exit_status"))));
    row(html, "signal", escape(text_of(field(end, "signal"))));
    row(html, "runs", escape(text_of(field(end, "runs"))));
    row(html, "wall time", num(number_of(end, "t")) + " s");
  }
  if (!last_status.is_null()) {
    // Shown as reported, without the curve's clamping: 0.42 gives "42 %", and 1.2 would give "120
    // %".
    row(html, "last fraction done", num(number_of(last_status, "fraction_done") * 100) + " %");
    row(html, "last CPU time", num(number_of(last_status, "cpu_time")) + " s");
    row(html, "checkpoint CPU time", num(number_of(last_status, "checkpoint_cpu_time")) + " s");
  }
  if (!check.is_null()) {
    json findings = field(check, "findings");
    // The array test is needed because size() of a JSON scalar is 1, not 0.
    row(html, "check of job.xml (" + std::to_string(findings.is_array() ? findings.size() : 0) +
                  " findings)",
        findings_cell(findings));
  }
  row(html, "checkpoints seen", std::to_string(checkpoints));
  row(html, "suspends", std::to_string(suspends));
  if (!end.is_null()) {
    row(html, "slot", "<code>" + escape(str_of(end, "slot")) + "</code>");
    row(html, "finish marker", lines_cell(field(end, "finish_marker")));
    row(html, "temporary exit", lines_cell(field(end, "temporary_exit")));
    json confinement = field(end, "confinement");
    row(html, "confinement",
        confinement.is_string() ? escape(confinement.get<std::string>())
                                : "<span class=\"none\">none: the job's programs ran unconfined</span>");
    json trickles = field(end, "trickles");
    size_t count = trickles.is_array() ? trickles.size() : 0;
    row(html, "trickle-up messages (" + std::to_string(count) + ")", lines_cell(trickles));
    json archive = field(end, "archive");
    if (archive.is_object()) {
      std::string entries;
      json list = field(archive, "entries");
      // The conditional yields a temporary copy, which the range-for keeps alive for the whole
      // loop; an entries field that is no array gives no lines.
      for (const json& en : list.is_array() ? list : json::array()) {
        std::string method = str_of(en, "method_name");
        // An unnamed compression method is shown by its number, for example "method 12".
        if (method.empty()) method = "method " + str_of(en, "method");
        entries += escape(str_of(en, "name")) + " (" + escape(str_of(en, "size")) +
                   " bytes, " + escape(method) + ")\n";
      }
      // The archive's name is passed unescaped because row escapes its name argument; the entries
      // were escaped one by one above.
      row(html, "output archive " + str_of(archive, "name"), "<pre>" + entries + "</pre>");
    } else {
      row(html, "output archive", "<span class=\"none\">none made</span>");
    }
    row(html, application_run(events) ? "application output outside stderr.txt"
                                      : "wrapper output outside stderr.txt",
        lines_cell(field(end, "wrapper_output")));
    row(html, "last lines of stderr.txt", lines_cell(field(end, "stderr_tail")));
  }
  html += "</table>\n";
  return html;
}

}  // namespace

std::string run_report_html(const std::vector<json>& events) {
  std::string title = "nuvix-slot run";
  for (const json& e : events) {
    // Without an end event the title stays "nuvix-slot run". The outcome is added raw, and the
    // title is escaped where it is inserted below.
    if (str_of(e, "event") == "end") title += ": " + str_of(e, "outcome");
  }
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      escape(title) +
      "</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 24px; color: #222; }\n"
      "table.summary { border-collapse: collapse; margin-top: 16px; }\n"
      "table.summary th { text-align: left; vertical-align: top; padding: 4px 12px 4px 0; "
      "white-space: nowrap; }\n"
      "table.summary td { padding: 4px 0; }\n"
      "pre { margin: 0; font-size: 12px; white-space: pre-wrap; }\n"
      ".none { color: #888; }\n"
      ".legend span { margin-right: 16px; font-size: 13px; }\n"
      ".note { font-size: 13px; color: #444; max-width: 960px; }\n"
      "</style>\n</head>\n<body>\n<h1>" +
      escape(title) + "</h1>\n";
  // How the CPU time was measured decides how its curve reads.
  const char* cpu_note =
      application_run(events)
          ? "The application reports its CPU time with every status message, once a second; "
            "&#9633; marks where it changed."
          : "&#9633; marks a new CPU sample: the wrapper measures its task's CPU time every 10 "
            "seconds (and at each checkpoint and the task's end) and repeats the last sample in "
            "the reports between, so the CPU curve rises in steps, and a step inside a "
            "suspension is CPU used before it began.";
  // The colours of the curves, checkpoints, starts and trickles repeat those in curves and
  // marks_of, so change them together. cpu_note must become a std::string because two C strings
  // cannot be joined with +.
  html += "<p class=\"legend\"><span style=\"color:#1f5fbf\">&#9632; fraction done</span>"
          "<span style=\"color:#c0601a\">&#9632; CPU time &#9633; CPU sample</span>"
          "<span style=\"color:#2a8a3a\">| checkpoint</span>"
          "<span style=\"color:#7a3fb0\">| start, restart</span>"
          "<span style=\"color:#555\">| action sent</span>"
          "<span style=\"color:#b08a00\">| trickle-up</span>"
          "<span style=\"color:#000\">| exit, end</span>"
          "<span style=\"color:#7a9a9a\">&#9632; suspended</span></p>\n"
          "<p class=\"note\">" + std::string(cpu_note) +
          " A curve has no line where no status message came (a suspended application sends "
          "none) or where a new run begins.</p>\n";
  html += timeline(events);
  html += summary_table(events);
  html += "</body>\n</html>\n";
  return html;
}

// Writes to path.tmp beside the target and renames it, so that a failure on the way leaves an
// earlier page at path untouched.
int write_run_report(const std::string& path, const std::vector<json>& events, std::string& error) {
  std::string page;
  try {
    // The page is complete in memory before any file is opened, so an exception leaves no
    // temporary file.
    page = run_report_html(events);
  } catch (const std::exception& e) {  // of the JSON library: a run must still end with its summary
    error = e.what();
    return -1;
  }
  std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) {
    error = "cannot create " + temp;
    return -1;
  }
  bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
  // fclose flushes buffered data and may be the first to report a full disk. It stands before "&&
  // ok" so that the file is closed even after a failed write.
  ok = fclose(f) == 0 && ok;
  // rename runs only if everything was written, and replaces an existing page in one step; readers
  // see the old page or the whole new one.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    remove(temp.c_str());
    error = "cannot write " + path;
    return -1;
  }
  return 0;
}
