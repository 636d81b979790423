// Global preferences: defaults, the block reader with venue selection, the
// writers, and the time-window tests.
#include "prefs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_numbers.h"
#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"
#include "xml_util.h"

// Reads a block of preference elements into one record, writes the record back whole or filtered,
// and judges whether a moment falls outside the allowed hours. Reading goes from parse(), which
// resets the record, into parse_override(), which pulls tags in a loop and hands them to
// parse_pref() or, for weekday windows, to parse_day(). Values land in GLOBAL_PREFS while a
// GLOBAL_PREFS_MASK notes which ones were taken, and write_subset() uses such a mask as its
// filter. Both block writers share write_elements(), whose element names and units have to match
// what parse_pref() reads.
bool TIME_SPAN::suspended(double hour) const {
    // Equal hours mean no restriction; the cleared state 0/0 is one such case.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    // 24 to 0 is the one pair that allows no hour at all, the reverse of 0 to 24.
    if (start_hour == 24 && end_hour == 0) return true;
    // With 8 to 17, hour 7.5 is suspended, 17.0 is still allowed and 17.01 is suspended. With 22
    // to 6 the test after this one applies: 23 is allowed, while 6 up to just before 22 is
    // suspended.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // The period wraps past midnight.
    return hour >= end_hour && hour < start_hour;
}

// Sorts the window by the same special pairs, in the same order, as suspended(); a change to one
// has to be made in the other, or the reported mode and the actual test disagree.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour) return SPAN_ALWAYS;
    if (start_hour == 0 && end_hour == 24) return SPAN_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return SPAN_NEVER;
    return SPAN_BETWEEN;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

// A day outside 0 to 6 is ignored, which keeps the index inside the array. Setting a day marks it
// present, and from then on it replaces the general window for that weekday.
void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    days[day].present = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

// Copies only the hours. The span's own present flag is not looked at: the day becomes present
// either way. A null span changes nothing.
void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (day < 0 || day > 6 || !span) return;
    set(day, span->start_hour, span->end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    // The old hours stay in place but no longer count, since TIME_PREFS::suspended() looks at
    // present first and falls back to the general window.
    days[day].present = false;
}

// Leaves 0/0 and no weekday entries, which suspended() treats as no restriction at any time.
void TIME_PREFS::clear() {
    present = false;
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

// Picks one window, the weekday's if present and otherwise the general one, and never combines the
// two. The weekday is that of the moment itself, so the hours after midnight are judged by the new
// day's entry even when the previous day's window wraps. The range test is written as a negation
// so that NaN, for which both comparisons are false, also returns false before the cast to time_t.
bool TIME_PREFS::suspended(double now) const {
    // A moment that time_t cannot hold has no local hour to judge.
    if (!(now > -1e15 && now < 1e15)) return false;
    time_t t = (time_t)now;
    struct tm tm;
    if (!localtime_r(&t, &tm)) return false;
    // The hour carries minutes and seconds as a fraction: 13:30:36 gives 48636 / 3600 = 13.51.
    double hour = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 3600.0;
    // tm_wday counts from 0 for Sunday, the same numbering as the days array, so it indexes
    // without conversion.
    const TIME_SPAN& day = week.days[tm.tm_wday];
    if (day.present) return day.suspended(hour);
    return TIME_SPAN::suspended(hour);
}

// Every flag, so that clear and are_prefs_set cannot miss one.
static bool GLOBAL_PREFS_MASK::* const mask_flags[] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_pct,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};
// Holds only while the struct contains nothing but bools, because its size is then the number of
// flags. A flag added to the struct but not to the list stops the build here. Since counts are
// compared, each flag has to be listed exactly once.
static_assert(sizeof(mask_flags) / sizeof(mask_flags[0]) ==
                  sizeof(GLOBAL_PREFS_MASK) / sizeof(bool),
              "every mask flag is listed");

GLOBAL_PREFS_MASK::GLOBAL_PREFS_MASK() {
    clear();
}

void GLOBAL_PREFS_MASK::clear() {
    for (bool GLOBAL_PREFS_MASK::* f : mask_flags) this->*f = false;
}

// write_subset() asks this first, so that an empty mask produces no block at all.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    for (bool GLOBAL_PREFS_MASK::* f : mask_flags) {
        if (this->*f) return true;
    }
    return false;
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_times.clear();
    net_times.clear();
    // Set here because neither init() nor defaults() touches it; parsing a new block into the
    // record therefore keeps its value.
    override_file_present = false;
    init();
}

// Resets the preferences only. The origin fields, mod_time and host_specific are left alone,
// because parse_override() calls this in the middle of a block, when those may already have been
// read.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    // The three fields ending in _frac hold fractions, 0.5 for 50 percent, while their elements
    // carry percentages. The other percentage fields are stored as percentages.
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Full reset for a new block: the defaults plus the fields that say where the block came from.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// A block states the booleans it wants true, so reading starts from false
// (and from the one that is true unless stated otherwise).
void GLOBAL_PREFS::clear_bools() {
    // run_gpu_if_user_active is not reset here; both callers run defaults() just before, and that
    // already makes it false.
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Reads a block that stands on its own: whatever the record held before is dropped.
// parse_override() called directly keeps the current values and changes just what the block
// states, unless the host's venue is found.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue,
                        bool& found_venue, GLOBAL_PREFS_MASK& mask) {
    init();
    // Has to follow init(), whose defaults turn some booleans on, such as run_if_user_active. In
    // the other order a block that leaves such an element out would read as true.
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Takes the array by reference so that its size comes from the type; a field turned into a plain
// pointer would no longer compile here. The last byte is zeroed after a successful read, so the
// text is terminated whatever its length.
template <size_t N>
static bool read_text(XML_PARSER& xp, const char* name, char (&field)[N]) {
    if (!xp.parse_str(name, field, (int)N)) return false;
    field[N - 1] = 0;
    return true;
}

// The token names this element: its start tag or its self-closing form.
static bool token_names(const char* token, const char* name) {
    size_t n = strlen(name);
    if (strncmp(token, name, n)) return false;
    // The prefix match alone would also accept longer names. For "host_specific" this takes
    // "host_specific" and "host_specific/" but refuses "host_specific_x".
    return token[n] == 0 || (token[n] == '/' && token[n + 1] == 0);
}

// A boolean preference counts as read even when its value was refused:
// <name></name> fails having consumed its own end tag, and skipping the
// element then would swallow the rest of the block (and of init_data.xml).
static bool read_bool(XML_PARSER& xp, const char* name, bool& field,
                      bool* flag) {
    // The name is checked before parse_bool() so that "not this element" and "this element with a
    // refused value" can be told apart; only the first returns false.
    if (!token_names(xp.token, name)) return false;
    // The flag is raised only for a value that was taken. flag is null for a boolean that has no
    // place in the mask.
    if (xp.parse_bool(name, field) && flag) *flag = true;
    return true;
}

static double clamp_negative(double x) {
    return x < 0 ? 0 : x;
}

// One preference element whose start tag is the parser's token. false when
// the token is none of them, or a text or number could not be read (the
// caller then skips the element).
static bool parse_pref(GLOBAL_PREFS& p, XML_PARSER& xp,
                       GLOBAL_PREFS_MASK& mask) {
    // Numbers are read into these locals first, so that a range check can run before the field
    // changes.
    double d;
    int n;
    if (read_text(xp, "source_project", p.source_project)) return true;
    if (read_text(xp, "source_scheduler", p.source_scheduler)) return true;
    if (xp.parse_double("mod_time", d)) {
        double now = dtime();
        // A time in the future is pulled back to the present; an earlier one is kept as given. No
        // mask flag records it.
        p.mod_time = d > now ? now : d;
        return true;
    }

    struct RealPref { const char* name; double* field; bool* flag; };
    // These are stored exactly as read, with no range check. Each row ties an element name to its
    // field and flag, so a new plain number needs a row here, a mask flag and a line in
    // write_elements().
    const RealPref reals[] = {
        {"battery_charge_min_pct", &p.battery_charge_min_pct,
         &mask.battery_charge_min_pct},
        {"battery_max_temperature", &p.battery_max_temperature,
         &mask.battery_max_temperature},
        {"idle_time_to_run", &p.idle_time_to_run, &mask.idle_time_to_run},
        {"suspend_if_no_recent_input", &p.suspend_if_no_recent_input,
         &mask.suspend_if_no_recent_input},
        {"suspend_cpu_usage", &p.suspend_cpu_usage, &mask.suspend_cpu_usage},
        {"start_hour", &p.cpu_times.start_hour, &mask.start_hour},
        {"end_hour", &p.cpu_times.end_hour, &mask.end_hour},
        {"net_start_hour", &p.net_times.start_hour, &mask.net_start_hour},
        {"net_end_hour", &p.net_times.end_hour, &mask.net_end_hour},
        {"disk_max_used_gb", &p.disk_max_used_gb, &mask.disk_max_used_gb},
        {"disk_max_used_pct", &p.disk_max_used_pct, &mask.disk_max_used_pct},
        {"disk_min_free_gb", &p.disk_min_free_gb, &mask.disk_min_free_gb},
    };
    for (const RealPref& r : reals) {
        if (xp.parse_double(r.name, d)) {
            *r.field = d;
            *r.flag = true;
            return true;
        }
    }

    struct BoolPref { const char* name; bool* field; bool* flag; };
    const BoolPref bools[] = {
        {"run_on_batteries", &p.run_on_batteries, &mask.run_on_batteries},
        {"run_if_user_active", &p.run_if_user_active,
         &mask.run_if_user_active},
        {"run_gpu_if_user_active", &p.run_gpu_if_user_active,
         &mask.run_gpu_if_user_active},
        {"leave_apps_in_memory", &p.leave_apps_in_memory,
         &mask.leave_apps_in_memory},
        {"confirm_before_connecting", &p.confirm_before_connecting,
         &mask.confirm_before_connecting},
        {"hangup_if_dialed", &p.hangup_if_dialed, &mask.hangup_if_dialed},
        {"dont_verify_images", &p.dont_verify_images,
         &mask.dont_verify_images},
        {"network_wifi_only", &p.network_wifi_only, &mask.network_wifi_only},
    };
    for (const BoolPref& b : bools) {
        // Stops at the first name that matches, even if its value was refused; the field then
        // keeps what it had and its flag stays unset.
        if (read_bool(xp, b.name, *b.field, b.flag)) return true;
    }

    // Values that are clamped into range.
    const RealPref non_negative[] = {
        {"work_buf_min_days", &p.work_buf_min_days, &mask.work_buf_min_days},
        {"work_buf_additional_days", &p.work_buf_additional_days,
         &mask.work_buf_additional_days},
        {"disk_interval", &p.disk_interval, &mask.disk_interval},
        {"max_bytes_sec_up", &p.max_bytes_sec_up, &mask.max_bytes_sec_up},
        {"max_bytes_sec_down", &p.max_bytes_sec_down,
         &mask.max_bytes_sec_down},
    };
    for (const RealPref& r : non_negative) {
        if (xp.parse_double(r.name, d)) {
            *r.field = clamp_negative(d);
            *r.flag = true;
            return true;
        }
    }
    if (xp.parse_double("max_ncpus_pct", d)) {
        // Limited to 0 to 100: 150 becomes 100 and -5 becomes 0. The flag is set in either case,
        // as a clamped value still counts as given.
        p.max_ncpus_pct = d < 0 ? 0 : (d > 100 ? 100 : d);
        mask.max_ncpus_pct = true;
        return true;
    }
    if (xp.parse_int("max_cpus", n)) {
        // A negative count becomes 0, which stands for no limit given.
        p.max_cpus = n < 0 ? 0 : n;
        mask.max_cpus = true;
        return true;
    }
    if (xp.parse_double("cpu_scheduling_period_minutes", d)) {
        // Zero, negative and tiny periods are replaced by 60, the same figure defaults() uses; 0.5
        // is kept.
        p.cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        mask.cpu_scheduling_period_minutes = true;
        return true;
    }

    // Percentages stored as fractions.
    if (xp.parse_double("vm_max_used_pct", d)) {
        // 75 is stored as 0.75; write_elements() multiplies by 100 again, so the two have to
        // change together.
        p.vm_max_used_frac = d / 100;
        mask.vm_max_used_pct = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_busy_pct", d)) {
        // A percentage of 0 is taken as 100: 0 is stored as 1.0 and 50 as 0.5. The idle limit
        // below follows the same rule.
        p.ram_max_used_busy_frac = (d == 0 ? 100 : d) / 100;
        mask.ram_max_used_busy_pct = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_idle_pct", d)) {
        p.ram_max_used_idle_frac = (d == 0 ? 100 : d) / 100;
        mask.ram_max_used_idle_pct = true;
        return true;
    }

    // Values that are dropped when out of range.
    if (xp.parse_double("cpu_usage_limit", d)) {
        // 0 and 150 are both refused: the field and the mask stay as they were. The return is
        // still true, because the element has been consumed and the caller must not skip it again.
        if (d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            mask.cpu_usage_limit = true;
        }
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        // Zero is accepted here; only a negative limit is dropped, without setting its flag.
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        if (n >= 0) {
            p.daily_xfer_period_days = n;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    // Last candidate, so a false here means that the token matched nothing. host_specific has no
    // mask flag, hence the null.
    return read_bool(xp, "host_specific", p.host_specific, nullptr);
}

// Elements outside a venue are applied as they come. If the host's venue turns up, they are
// discarded and replaced by that venue's own elements; if it does not, they stand. found_venue
// tells the caller which of the two happened. The mask is cleared at the start and describes this
// block alone.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue,
                                 bool& found_venue, GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    bool in_venue = false;
    bool in_correct_venue = false;
    found_venue = false;
    mask.clear();
    while (!xp.get_tag(attrs, (int)sizeof(attrs))) {
        if (!xp.token_is_tag) continue;
        // The start tag is passed over wherever it appears, so the caller may have consumed it
        // already or not.
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        // Inside a venue this branch comes first, so that the end tag is seen before anything is
        // taken for a preference.
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // The host's venue is all that counts once it is read.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Elements of another venue are stepped over tag by tag until its end tag, with no
            // effect on the record or the mask.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.token, "venue")) {
            char venue_name[256];
            parse_attr(attrs, "name", venue_name, (int)sizeof(venue_name));
            in_venue = true;
            if (!strcmp(venue_name, host_venue)) {
                // The venue starts afresh rather than adding to the general part: values and
                // weekday windows read so far go back to the defaults, and the mask is emptied to
                // match. source_project, source_scheduler and mod_time survive, because defaults()
                // does not touch them. clear_bools() has to come second, as it does in parse().
                defaults();
                clear_bools();
                mask.clear();
                found_venue = true;
                in_correct_venue = true;
            }
            continue;
        }
        if (parse_pref(*this, xp, mask)) continue;
        if (xp.match_tag("day_prefs")) {
            parse_day(xp);  // a bad weekday drops only that block
            continue;
        }
        // Reached by unknown elements and by known ones whose text or number could not be read;
        // the loop then carries on with the next tag.
        xp.skip_unexpected(xp.token, false, "GLOBAL_PREFS::parse_override");
    }
    // The input ended before the closing tag. Whatever was read up to that point stays in the
    // record and the mask.
    return ERR_XML_SYNTAX;
}

// Gathers one weekday's hours in locals and stores them at the end tag, because day_of_week may
// come after the hours. The start tag has already been read by the caller.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    double start_hour = 0, end_hour = 0;
    double net_start_hour = 0, net_end_hour = 0;
    bool has_cpu = false, has_net = false;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            // Also catches a block without day_of_week, since day starts at -1. Nothing has been
            // stored by then.
            if (day < 0 || day > 6) return ERR_XML_SYNTAX;
            // Either hour is enough to set the window, and the one left out counts as 0. A lone
            // start_hour of 8 gives 8 to 0, which allows 8 until midnight; a lone end_hour of 17
            // gives 0 to 17. A kind with no hours in the block leaves that weekday's entry as it
            // was.
            if (has_cpu) cpu_times.week.set(day, start_hour, end_hour);
            if (has_net) net_times.week.set(day, net_start_hour, net_end_hour);
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        if (xp.parse_double("start_hour", start_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("end_hour", end_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start_hour)) {
            has_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end_hour)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(xp.token, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}

// The mask is needed by parse() but is dropped here, so a caller who wants to know which elements
// were present has to use parse() itself. If the file cannot be opened, the record and found_venue
// are left unchanged.
int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue,
                             bool& found_venue) {
    FILE* f = nuvix_fopen(path, "r");
    if (!f) return ERR_FOPEN_FAILED;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    // Closed only after parsing, since the parser reads through mf from this handle, and on
    // failure as well as success.
    fclose(f);
    return retval;
}

// Writes the elements of a block; with a mask only those whose flag is set,
// without one every element.
class PrefsWriter {
public:
    // Keeps a reference and a pointer, not copies, so the output and the mask have to outlive the
    // writer. A null mask selects the full block.
    PrefsWriter(MIOFILE& out, const GLOBAL_PREFS_MASK* mask)
        : out_(out), mask_(mask) {}

    void real(const char* name, double x, bool flag) {
        if (!wanted(flag)) return;
        char buf[32];
        out_.printf("   <%s>%s</%s>\n", name, c_real_text(x, buf, sizeof(buf)), name);
    }
    void integer(const char* name, int x, bool flag) {
        if (!wanted(flag)) return;
        out_.printf("   <%s>%d</%s>\n", name, x, name);
    }
    void boolean(const char* name, bool x, bool flag) {
        if (!wanted(flag)) return;
        // A false value is written as 0 instead of being left out, so the reader does not have to
        // rely on its starting value.
        out_.printf("   <%s>%d</%s>\n", name, x ? 1 : 0, name);
    }
    // Elements that no mask flag covers: only in a full block.
    void unmasked_real(const char* name, double x) {
        if (!mask_) real(name, x, true);
    }
    void unmasked_bool(const char* name, bool x) {
        if (!mask_) boolean(name, x, true);
    }
    void unmasked_text(const char* name, const char* text) {
        if (mask_) return;
        // Room for a 256-byte field in which each character grows to six, with a little to spare.
        // A longer field passed here would need a larger buffer.
        char escaped[256 * 6 + 16];
        xml_escape(text, escaped, (int)sizeof(escaped));
        out_.printf("   <%s>%s</%s>\n", name, escaped, name);
    }

private:
    // Without a mask the flag is ignored, which is why write() can pass flags that are all false.
    bool wanted(bool flag) const { return !mask_ || flag; }

    MIOFILE& out_;
    const GLOBAL_PREFS_MASK* mask_;
};

// The one list of elements for both kinds of block; w decides what is written, and m has to be the
// mask that w was built with whenever w has one.
static void write_elements(const GLOBAL_PREFS& p, PrefsWriter& w,
                           const GLOBAL_PREFS_MASK& m, bool include_origin) {
    w.unmasked_text("source_project", p.source_project);
    if (include_origin) w.unmasked_text("source_scheduler", p.source_scheduler);
    w.unmasked_real("mod_time", p.mod_time);
    w.real("battery_charge_min_pct", p.battery_charge_min_pct,
           m.battery_charge_min_pct);
    w.real("battery_max_temperature", p.battery_max_temperature,
           m.battery_max_temperature);
    w.boolean("run_on_batteries", p.run_on_batteries, m.run_on_batteries);
    w.boolean("run_if_user_active", p.run_if_user_active,
              m.run_if_user_active);
    w.boolean("run_gpu_if_user_active", p.run_gpu_if_user_active,
              m.run_gpu_if_user_active);
    w.real("idle_time_to_run", p.idle_time_to_run, m.idle_time_to_run);
    w.real("suspend_if_no_recent_input", p.suspend_if_no_recent_input,
           m.suspend_if_no_recent_input);
    w.real("suspend_cpu_usage", p.suspend_cpu_usage, m.suspend_cpu_usage);
    w.real("start_hour", p.cpu_times.start_hour, m.start_hour);
    w.real("end_hour", p.cpu_times.end_hour, m.end_hour);
    w.real("net_start_hour", p.net_times.start_hour, m.net_start_hour);
    w.real("net_end_hour", p.net_times.end_hour, m.net_end_hour);
    w.boolean("leave_apps_in_memory", p.leave_apps_in_memory,
              m.leave_apps_in_memory);
    w.boolean("confirm_before_connecting", p.confirm_before_connecting,
              m.confirm_before_connecting);
    w.boolean("hangup_if_dialed", p.hangup_if_dialed, m.hangup_if_dialed);
    w.boolean("dont_verify_images", p.dont_verify_images,
              m.dont_verify_images);
    w.real("work_buf_min_days", p.work_buf_min_days, m.work_buf_min_days);
    w.real("work_buf_additional_days", p.work_buf_additional_days,
           m.work_buf_additional_days);
    w.real("max_ncpus_pct", p.max_ncpus_pct, m.max_ncpus_pct);
    // A full block leaves out a zero, which the reader's default restores. A subset whose flag is
    // set still writes it, so that an explicit 0 is not lost.
    if (p.max_cpus != 0 || m.max_cpus) {
        w.integer("max_cpus", p.max_cpus, m.max_cpus);
    }
    w.real("disk_interval", p.disk_interval, m.disk_interval);
    w.real("cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes,
           m.cpu_scheduling_period_minutes);
    w.real("disk_max_used_gb", p.disk_max_used_gb, m.disk_max_used_gb);
    w.real("disk_max_used_pct", p.disk_max_used_pct, m.disk_max_used_pct);
    w.real("disk_min_free_gb", p.disk_min_free_gb, m.disk_min_free_gb);
    // Fractions go back to percentages here, 0.75 to 75, as the element names promise.
    w.real("vm_max_used_pct", p.vm_max_used_frac * 100, m.vm_max_used_pct);
    w.real("ram_max_used_busy_pct", p.ram_max_used_busy_frac * 100,
           m.ram_max_used_busy_pct);
    w.real("ram_max_used_idle_pct", p.ram_max_used_idle_frac * 100,
           m.ram_max_used_idle_pct);
    w.real("max_bytes_sec_up", p.max_bytes_sec_up, m.max_bytes_sec_up);
    w.real("max_bytes_sec_down", p.max_bytes_sec_down, m.max_bytes_sec_down);
    w.real("cpu_usage_limit", p.cpu_usage_limit, m.cpu_usage_limit);
    w.real("daily_xfer_limit_mb", p.daily_xfer_limit_mb,
           m.daily_xfer_limit_mb);
    w.integer("daily_xfer_period_days", p.daily_xfer_period_days,
              m.daily_xfer_period_days);
    // The reader starts this one at true, so a full block has to state a false; left out, it would
    // read back as true.
    w.boolean("network_wifi_only", p.network_wifi_only, m.network_wifi_only);
    if (include_origin) w.unmasked_bool("host_specific", p.host_specific);
    w.unmasked_bool("override_file_present", p.override_file_present);
}

int GLOBAL_PREFS::write(MIOFILE& out, bool include_origin) {
    PrefsWriter w(out, nullptr);
    // All flags are false from the constructor. With no mask in the writer they matter only to the
    // max_cpus test, where they let a zero be omitted.
    GLOBAL_PREFS_MASK unused;
    out.printf("<global_preferences>\n");
    write_elements(*this, w, unused, include_origin);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& cpu = cpu_times.week.days[day];
        const TIME_SPAN& net = net_times.week.days[day];
        // A day with neither window gets no element, and a day with one of them gets only that
        // pair of hours, which is how parse_day() tells the two kinds apart.
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n"
                   "      <day_of_week>%d</day_of_week>\n", day);
        if (cpu.present) {
            // Hours are written with two decimals, so 8.3333 is written as 8.33 and reads back as
            // such.
            out.printf("      <start_hour>%.02f</start_hour>\n"
                       "      <end_hour>%.02f</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf("      <net_start_hour>%.02f</net_start_hour>\n"
                       "      <net_end_hour>%.02f</net_end_hour>\n",
                       net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    if (!mask.are_prefs_set()) return 0;
    PrefsWriter w(out, &mask);
    out.printf("<global_preferences>\n");
    write_elements(*this, w, mask, false);
    // Weekday windows have no mask flag; the present ones are written in full once at least one
    // flag is set.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}
