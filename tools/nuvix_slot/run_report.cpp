// The HTML page of a run, drawn from its events.
#include "run_report.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <exception>

using nlohmann::json;

namespace {

// The plot area inside the SVG, in pixels.
const double WIDTH = 960, HEIGHT = 420;
// The margins leave a plot 960 - 60 - 70 = 830 wide and 420 - 56 - 50 = 314 high. LEFT holds the
// percent labels, RIGHT the CPU seconds, BOTTOM the time labels, and TOP the marker rows, whose
// highest baseline is 56 - 6 - 26 = 24. Changing LABEL_ROWS or the row spacing in marker() means
// checking TOP as well.
const double LEFT = 60, RIGHT = 70, TOP = 56, BOTTOM = 50;
// Marker labels sit in rows above the plot, so that events close in time stay readable.
const int LABEL_ROWS = 3;
// A fixed width reserved for a label, not its measured width, so a long outcome text can still run
// into its neighbour.
const double LABEL_GAP = 70;

// Makes text fit for both element content and quoted attribute values, hence the two quote
// characters. It must be applied exactly once to a value, because a second pass would escape the
// ampersands that the first one wrote.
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
  char buf[64];
  // NaN and infinity become 0, since SVG coordinates cannot hold them. Ten significant digits also
  // hide binary rounding: 0.1 + 0.2 is written as 0.3, and 60.0 as 60.
  snprintf(buf, sizeof buf, "%.10g", std::isfinite(x) ? x : 0.0);
  return buf;
}

// A missing field and a field of another type both count as 0, so callers cannot tell these from a
// real zero.
double number_of(const json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A string comes back without its JSON quotes and null as empty text; anything else is its JSON
// text, so the number 3 gives "3". The replace handler matters for bytes that are not valid UTF-8:
// with the default handler dump() would throw on them. The result is not escaped for HTML.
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
// An action counts as sent only with a boolean true here; a missing field or a value such as 1
// means not sent.
bool sent_of(const json& e) {
  auto it = e.find("sent");
  return it != e.end() && it->is_boolean() && it->get<bool>();
}
// Returns a copy, with null for a missing field, so that callers can go straight on to is_array()
// or is_object() without a separate check for presence.
json field(const json& e, const char* key) {
  auto it = e.find(key);
  return it == e.end() ? json(nullptr) : *it;
}

// Maps event values to SVG pixels. Both maxima start at 1, so an empty or very short run does not
// divide by zero. SVG's y grows downwards, hence the 1 - f: fraction 1 lands at y 56, 0.5 at 213
// and 0 at 370. With t_max 100, t = 50 lands at x = 60 + 0.5 * 830 = 475. The label_end values are
// drawing state that marker() updates, not part of the scale.
struct SCALE {
  double t_max = 1, cpu_max = 1;
  double label_end[LABEL_ROWS] = {-1e9, -1e9, -1e9};  // x where each row's last label ends
  double x(double t) const { return LEFT + t / t_max * (WIDTH - LEFT - RIGHT); }
  double y_fraction(double f) const { return TOP + (1 - f) * (HEIGHT - TOP - BOTTOM); }
  double y_cpu(double c) const { return TOP + (1 - c / cpu_max) * (HEIGHT - TOP - BOTTOM); }
};

// A round step for about n ticks over range.
double tick_step(double range, int n) {
  // The raw step is rounded up to 1, 2, 5 or 10 times a power of ten. For range 47 and n 10, raw
  // is 4.7 and p is 1, so the step is 5. The range must be above 0 for the logarithm; both callers
  // pass a maximum that is at least 1.
  double raw = range / n;
  double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  // Reached only if floating-point rounding leaves even 10 * p just below raw.
  return 10 * p;
}

void axes(std::string& svg, const SCALE& s) {
  double bottom = HEIGHT - BOTTOM, right = WIDTH - RIGHT;
  svg += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(TOP) + "\" width=\"" + num(right - LEFT) +
         "\" height=\"" + num(bottom - TOP) + "\" fill=\"#fbfbfb\" stroke=\"#999\"/>\n";
  // The five grid lines serve both vertical scales: the same height is labelled in percent on the
  // left and in CPU seconds on the right.
  for (int i = 0; i <= 4; i++) {
    double f = i / 4.0;
    double y = s.y_fraction(f);
    svg += "<line x1=\"" + num(LEFT) + "\" x2=\"" + num(right) + "\" y1=\"" + num(y) + "\" y2=\"" +
           num(y) + "\" stroke=\"#e4e4e4\"/>\n";
    svg += "<text x=\"" + num(LEFT - 6) + "\" y=\"" + num(y + 4) +
           "\" text-anchor=\"end\" fill=\"#1f5fbf\">" + num(f * 100) + "%</text>\n";
    svg += "<text x=\"" + num(right + 6) + "\" y=\"" + num(y + 4) + "\" fill=\"#c0601a\">" +
           num(s.cpu_max * f) + " s</text>\n";
  }
  // The time axis is not rounded up as the CPU axis is, so the last tick may fall short of the
  // right edge: with t_max 47 the ticks go 0, 5, ... 45.
  double step = tick_step(s.t_max, 10);
  // Adding up steps such as 0.1 gathers rounding error; the small allowance keeps a final tick
  // that lands a hair beyond t_max.
  for (double t = 0; t <= s.t_max + 1e-9; t += step) {
    double x = s.x(t);
    svg += "<line x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(bottom) + "\" y2=\"" +
           num(bottom + 5) + "\" stroke=\"#999\"/>\n";
    svg += "<text x=\"" + num(x) + "\" y=\"" + num(bottom + 18) + "\" text-anchor=\"middle\">" +
           num(t) + "</text>\n";
  }
  svg += "<text x=\"" + num((LEFT + right) / 2) + "\" y=\"" + num(HEIGHT - 10) +
         "\" text-anchor=\"middle\">wall time (s)</text>\n";
}

// A vertical marker across the plot for one event, with its label at the top.
void marker(std::string& svg, SCALE& s, const char* kind, double t, const char* colour,
            const std::string& label, const std::string& data) {
  // The label is escaped below, but kind and data go into the markup as they are, so a caller must
  // escape any event text it puts into data.
  double x = s.x(t);
  // Takes the first row whose last label ends at or before x. A marker at x = 100 reserves row 0
  // up to 170, so one at x = 120 goes to row 1, with its baseline at 56 - 6 - 13 = 37. If the
  // other rows are taken the last one is used even when it overlaps. This relies on markers being
  // added in time order.
  int r = 0;
  while (r < LABEL_ROWS - 1 && s.label_end[r] > x) r++;
  s.label_end[r] = x + LABEL_GAP;
  double label_y = TOP - 6 - 13 * r;
  svg += "<g class=\"mark " + std::string(kind) + "\" data-t=\"" + num(t) + "\"" + data + ">";
  svg += "<line x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(TOP) + "\" y2=\"" +
         num(HEIGHT - BOTTOM) + "\" stroke=\"" + colour + "\" stroke-dasharray=\"4 3\"/>";
  svg += "<text x=\"" + num(x + 2) + "\" y=\"" + num(label_y) + "\" font-size=\"10\" fill=\"" +
         colour + "\">" + escape(label) + "</text>";
  svg += "<title>" + escape(label) + " at " + num(t) + " s</title></g>\n";
}

// Works in passes over the events, because the scales must be final before anything is placed. SVG
// paints in document order, so the order of appending decides what covers what: axes, suspended
// bands, markers, curves, and the points last.
std::string timeline(const std::vector<json>& events) {
  SCALE s;
  for (const json& e : events) {
    // Events of any kind stretch the time axis, so the last one, normally the end, sits on the
    // right edge.
    s.t_max = std::max(s.t_max, number_of(e, "t"));
    if (str_of(e, "event") == "status") {
      s.cpu_max = std::max(s.cpu_max, number_of(e, "cpu_time"));
      s.cpu_max = std::max(s.cpu_max, number_of(e, "checkpoint_cpu_time"));
    }
  }
  // Rounds the CPU maximum up to four round steps, so that the axis labels are round too. A
  // maximum of 47 gives raw 11.75, step 20 and a scale up to 80, labelled 0, 20, 40, 60 and 80.
  s.cpu_max = tick_step(s.cpu_max, 4) * 4;
  std::string svg = "<svg class=\"timeline\" viewBox=\"0 0 " + num(WIDTH) + " " + num(HEIGHT) +
                    "\" width=\"" + num(WIDTH) + "\" height=\"" + num(HEIGHT) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  axes(svg, s);

  // Suspended stretches, from a suspend sent to the resume, a new start or the end.
  double suspended_at = -1;
  // The rectangle is at least one pixel wide, so that a suspend and resume within the same tenth
  // of a second still leave something to see.
  auto band = [&](double from, double to) {
    svg += "<rect class=\"suspended\" data-from=\"" + num(from) + "\" data-to=\"" + num(to) +
           "\" x=\"" + num(s.x(from)) + "\" y=\"" + num(TOP) + "\" width=\"" +
           num(std::max(1.0, s.x(to) - s.x(from))) + "\" height=\"" + num(HEIGHT - TOP - BOTTOM) +
           "\" fill=\"#9aa\" fill-opacity=\"0.25\"><title>suspended " + num(from) + " to " +
           num(to) + " s</title></rect>\n";
  };
  for (const json& e : events) {
    std::string kind = str_of(e, "event");
    double t = number_of(e, "t");
    bool sent = sent_of(e);
    // A further suspend while a stretch is open does not move its beginning: suspends at 10 and 12
    // with a resume at 20 give one band from 10 to 20. Unsent requests are ignored, as they did
    // not reach the program.
    if (kind == "action" && sent && str_of(e, "action") == "suspend" && suspended_at < 0) {
      suspended_at = t;
    } else if (suspended_at >= 0 && ((kind == "action" && sent && str_of(e, "action") == "resume") ||
                                     kind == "start" || kind == "exit")) {
      band(suspended_at, t);
      // Back to the "none open" value; event times are not negative, so -1 cannot be mistaken for
      // a time.
      suspended_at = -1;
    }
  }
  // No event closed the stretch, so it runs to the right edge.
  if (suspended_at >= 0) band(suspended_at, s.t_max);

  // The two curves, one point per status event.
  std::string fraction_line, cpu_line, points;
  // Status events repeat the latest checkpoint time, so a marker is drawn only when it passes the
  // highest value seen so far. Times of 0, 10, 10, 25 give two markers. A restarted run that
  // reports a lower value adds none until it gets beyond the old one.
  double checkpoint_seen = 0;
  for (const json& e : events) {
    std::string kind = str_of(e, "event");
    double t = number_of(e, "t");
    if (kind == "status") {
      // The clamp keeps the curve inside the plot; data-value below carries the unclamped number,
      // so the page still shows what the event held.
      double f = std::min(1.0, std::max(0.0, number_of(e, "fraction_done")));
      double cpu = number_of(e, "cpu_time");
      double checkpoint = number_of(e, "checkpoint_cpu_time");
      std::string data = " data-t=\"" + num(t) + "\" data-run=\"" + num(number_of(e, "run")) + "\"";
      fraction_line += num(s.x(t)) + "," + num(s.y_fraction(f)) + " ";
      cpu_line += num(s.x(t)) + "," + num(s.y_cpu(cpu)) + " ";
      // Points are gathered apart and appended after the polylines, otherwise the curves would be
      // painted over them.
      points += "<circle class=\"point fraction\"" + data + " data-value=\"" +
                num(number_of(e, "fraction_done")) + "\" cx=\"" + num(s.x(t)) + "\" cy=\"" +
                num(s.y_fraction(f)) + "\" r=\"2.5\" fill=\"#1f5fbf\"/>\n";
      points += "<circle class=\"point cpu\"" + data + " data-value=\"" + num(cpu) + "\" cx=\"" +
                num(s.x(t)) + "\" cy=\"" + num(s.y_cpu(cpu)) + "\" r=\"2.5\" fill=\"#c0601a\"/>\n";
      if (checkpoint > checkpoint_seen) {
        checkpoint_seen = checkpoint;
        marker(svg, s, "checkpoint", t, "#2a8a3a", "checkpoint",
               " data-checkpoint-cpu=\"" + num(checkpoint) + "\"");
      }
    } else if (kind == "start") {
      int run = (int)number_of(e, "run");
      // The run number starts at 1, so 2 and above are restarts: run 2 gets the class "restart"
      // and the label "restart 2".
      marker(svg, s, run > 1 ? "restart" : "start", t, "#7a3fb0",
             run > 1 ? "restart " + std::to_string(run) : "start", " data-run=\"" + num(run) + "\"");
    } else if (kind == "action" && sent_of(e)) {
      // The raw text goes in as the label, which marker() escapes, while the copy inside data has
      // to be escaped here.
      std::string action = str_of(e, "action");
      marker(svg, s, "action", t, action == "kill" ? "#c01a1a" : "#555", action,
             " data-action=\"" + escape(action) + "\"");
    } else if (kind == "trickle_up") {
      marker(svg, s, "trickle", t, "#b08a00", "trickle", "");
    } else if (kind == "exit") {
      marker(svg, s, "exit", t, "#333", "exit: " + str_of(e, "outcome"),
             " data-outcome=\"" + escape(str_of(e, "outcome")) + "\"");
    } else if (kind == "end") {
      // The last run yields both an exit and an end event close together in time; the label rows
      // keep the two readable.
      marker(svg, s, "end", t, "#000", "end: " + str_of(e, "outcome"),
             " data-outcome=\"" + escape(str_of(e, "outcome")) + "\"");
    } else if (kind == "timeout" || kind == "interrupted") {
      // The event name serves as both class and label. It needs no escaping, being one of two
      // fixed words.
      marker(svg, s, kind.c_str(), t, "#c01a1a", kind, "");
    }
  }
  svg += "<polyline class=\"curve fraction\" points=\"" + fraction_line +
         "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>\n";
  svg += "<polyline class=\"curve cpu\" points=\"" + cpu_line +
         "\" fill=\"none\" stroke=\"#c0601a\" stroke-width=\"2\"/>\n";
  svg += points;
  svg += "</svg>\n";
  return svg;
}

// The name is escaped here but the value is taken as finished HTML, so that cells can hold markup.
// Callers must therefore escape event text in the value and must not escape the name.
void row(std::string& html, const std::string& name, const std::string& value) {
  html += "<tr><th>" + escape(name) + "</th><td>" + value + "</td></tr>\n";
}

// Returns finished HTML for row(). A null, a missing field and an empty array all show as "none";
// elements that are not strings are shown as JSON text.
std::string lines_cell(const json& lines) {
  if (!lines.is_array() || lines.empty()) return "<span class=\"none\">none</span>";
  std::string text;
  for (const json& l : lines) text += escape(text_of(l)) + "\n";
  return "<pre>" + text + "</pre>";
}

// Both the end and the status event are picked by overwriting, so the last of each in the list
// counts.
std::string summary_table(const std::vector<json>& events) {
  json end = nullptr;
  json last_status = nullptr;
  int checkpoints = 0, suspends = 0;
  double checkpoint_seen = 0;
  for (const json& e : events) {
    std::string kind = str_of(e, "event");
    if (kind == "end") end = e;
    if (kind == "status") {
      last_status = e;
      // The same rule as for the checkpoint markers in timeline(), so this count agrees with the
      // markers drawn; change the two together.
      if (number_of(e, "checkpoint_cpu_time") > checkpoint_seen) {
        checkpoint_seen = number_of(e, "checkpoint_cpu_time");
        checkpoints++;
      }
    }
    if (kind == "action" && sent_of(e) && str_of(e, "action") == "suspend") suspends++;
  }
  std::string html = "<table class=\"summary\">\n";
  // Events without an end still give a table: the last status, the checkpoints and the suspends
  // are shown, and the rows that need the end event are left out.
  if (end.is_null()) {
    row(html, "outcome", "<span class=\"none\">the run has no end event</span>");
  } else {
    row(html, "outcome", escape(str_of(end, "outcome")));
    row(html, "how the job ended", escape(str_of(end, "meaning")));
    // Read with field() and text_of() rather than number_of(), so that a missing value shows as an
    // empty cell and not as a zero, which would look like success.
    row(html, "exit status", escape(text_of(field(end, "exit_status"))));
    row(html, "signal", escape(text_of(field(end, "signal"))));
    row(html, "runs", escape(text_of(field(end, "runs"))));
    row(html, "wall time", num(number_of(end, "t")) + " s");
  }
  if (!last_status.is_null()) {
    row(html, "last fraction done", num(number_of(last_status, "fraction_done") * 100) + " %");
    row(html, "last CPU time", num(number_of(last_status, "cpu_time")) + " s");
    row(html, "checkpoint CPU time", num(number_of(last_status, "checkpoint_cpu_time")) + " s");
  }
  row(html, "checkpoints seen", std::to_string(checkpoints));
  row(html, "suspends", std::to_string(suspends));
  if (!end.is_null()) {
    row(html, "slot", "<code>" + escape(str_of(end, "slot")) + "</code>");
    row(html, "finish marker", lines_cell(field(end, "finish_marker")));
    row(html, "temporary exit", lines_cell(field(end, "temporary_exit")));
    json trickles = field(end, "trickles");
    size_t count = trickles.is_array() ? trickles.size() : 0;
    row(html, "trickle-up messages (" + std::to_string(count) + ")", lines_cell(trickles));
    json archive = field(end, "archive");
    if (archive.is_object()) {
      std::string entries;
      json list = field(archive, "entries");
      // An entries field that is not an array is replaced by an empty one, so the loop runs zero
      // times instead of walking the members of some other value.
      for (const json& en : list.is_array() ? list : json::array()) {
        entries += escape(str_of(en, "name")) + " (" + escape(str_of(en, "size")) +
                   " bytes, " + escape(str_of(en, "method")) + ")\n";
      }
      // The archive name is passed raw because row() escapes its name argument; the entries were
      // escaped one by one above.
      row(html, "output archive " + str_of(archive, "name"), "<pre>" + entries + "</pre>");
    } else {
      row(html, "output archive", "<span class=\"none\">none made</span>");
    }
    row(html, "wrapper output outside stderr.txt", lines_cell(field(end, "wrapper_output")));
    row(html, "last lines of stderr.txt", lines_cell(field(end, "stderr_tail")));
  }
  html += "</table>\n";
  return html;
}

}  // namespace

std::string run_report_html(const std::vector<json>& events) {
  std::string title = "nuvix-slot run";
  for (const json& e : events) {
    // The outcome is added unescaped and the whole title is escaped at its two uses below.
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
      "</style>\n</head>\n<body>\n<h1>" +
      escape(title) + "</h1>\n";
  html += "<p class=\"legend\"><span style=\"color:#1f5fbf\">&#9632; fraction done</span>"
          "<span style=\"color:#c0601a\">&#9632; CPU time</span>"
          "<span style=\"color:#2a8a3a\">| checkpoint</span>"
          "<span style=\"color:#7a3fb0\">| start, restart</span>"
          "<span style=\"color:#555\">| action sent</span>"
          "<span style=\"color:#b08a00\">| trickle-up</span>"
          "<span style=\"color:#000\">| exit, end</span>"
          "<span style=\"color:#7a9a9a\">&#9632; suspended</span></p>\n";
  html += timeline(events);
  html += summary_table(events);
  html += "</body>\n</html>\n";
  return html;
}

int write_run_report(const std::string& path, const std::vector<json>& events, std::string& error) {
  std::string page;
  try {
    // The page is complete in memory before any file is opened, so a failure while building it
    // leaves an earlier report untouched.
    page = run_report_html(events);
  } catch (const std::exception& e) {  // of the JSON library: a run must still end with its summary
    error = e.what();
    return -1;
  }
  // The temporary file lies in the same directory as the target, and thus normally on one file
  // system, which rename() needs in order to replace the old page in one step. A reader sees the
  // old page or the new one, not half of one.
  std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) {
    error = "cannot create " + temp;
    return -1;
  }
  bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
  // fclose() comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, because buffered data may fail to reach the disk only now.
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    remove(temp.c_str());
    error = "cannot write " + path;
    return -1;
  }
  return 0;
}
