// The picture of one nuvix-slot run: a self-contained HTML page (inline SVG, no script, nothing
// fetched) drawn from the same events that --json prints: fraction done and CPU time over
// wall time, checkpoints, suspends and resumes, (re)starts, kills, trickles and the end, and
// the summary table of the end event. Every plotted point carries its event's values in
// data-* attributes, so the page can be checked against the events.
#ifndef NUVIX_RUN_REPORT_H
#define NUVIX_RUN_REPORT_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The page for the events, in order (each has "event" and "t").
std::string run_report_html(const std::vector<nlohmann::json>& events);

// Writes the page to path (replacing it). 0, or -1 with the reason in error.
int write_run_report(const std::string& path, const std::vector<nlohmann::json>& events,
                     std::string& error);

#endif
