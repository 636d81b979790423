// The volunteer's computing preferences as the client hands them over in
// "global_preferences": the record GLOBAL_PREFS with its reader (venue
// selection, per-weekday windows), its writers, the mask of what a block set,
// and the daily time windows with their "outside the allowed hours" test.
// The application only reads and carries them; nothing here acts on them.
#ifndef NUVIX_PREFS_H
#define NUVIX_PREFS_H

#include "miofile.h"
#include "xml_parser.h"

#define SPAN_ALWAYS 7000        // never suspended
#define SPAN_NEVER 7001         // always suspended
#define SPAN_BETWEEN 7002       // allowed between start_hour and end_hour

// One daily window of allowed hours, in hours after local midnight.
struct TIME_SPAN {
    bool present;               // set (meaningful for per-weekday windows)
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end)
        : present(false), start_hour(start), end_hour(end) {}

    // Whether `hour` lies outside the allowed period.
    bool suspended(double hour) const;
    int mode() const;
};

// Per-weekday windows, 0 = Sunday as in struct tm.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();
    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    void unset(int day);
};

// The window for every day, overridden by present weekday entries.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() {}
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) {}

    void clear();
    // `now` in seconds since the epoch, judged in local time.
    bool suspended(double now) const;
};

// Which preferences a block gave (and were taken).
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK();
    void clear();
    bool are_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;                    // seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;               // hours in which computing is allowed
    double cpu_usage_limit;             // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;          // 0: no limit
    double max_bytes_sec_up;            // 0: no limit
    int max_cpus;                       // 0: no limit given
    double max_ncpus_pct;
    TIME_PREFS net_times;               // hours in which network use is allowed
    bool network_wifi_only;
    double ram_max_used_busy_frac;      // element "ram_max_used_busy_pct"
    double ram_max_used_idle_frac;      // element "ram_max_used_idle_pct"
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;           // percent of non-job CPU use
    double suspend_if_no_recent_input;  // 0: never
    double vm_max_used_frac;            // element "vm_max_used_pct"
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;         // only written, never read

    GLOBAL_PREFS();
    void defaults();
    void init();
    void clear_bools();

    // Reader of a block; the start tag may or may not have been read.
    // 0, or ERR_XML_SYNTAX when the input ends first.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
              GLOBAL_PREFS_MASK& mask);
    int parse_override(XML_PARSER& xp, const char* host_venue,
                       bool& found_venue, GLOBAL_PREFS_MASK& mask);
    int parse_day(XML_PARSER& xp);
    // 0, ERR_FOPEN_FAILED or what parse returned.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);

    // The whole "global_preferences" block. With include_origin the
    // "source_scheduler" and "host_specific" elements are written as well,
    // so that a written block reads back whole (init_data.xml does this).
    int write(MIOFILE& out, bool include_origin = false);
    void write_day_prefs(MIOFILE& out);
    // Only the preferences whose mask flag is set; nothing when none is.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
};

#endif
