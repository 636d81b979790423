// Global preferences: defaults, the reader's clamping, venue selection and
// weekday windows, the time-window tests, and the writers.
#include "prefs.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "str_util.h"
#include "test_util.h"

namespace {

// Everything one read produces. prefs starts at the constructor's defaults, and the tests compare
// against those to see what the reader changed.
struct Parsed {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int retval = 0;
    std::string rest;   // what the reader left unread
};

// Reads `xml` through a stdio stream, as init_data.xml is read.
static void parse_block(const std::string& xml, const char* venue,
                        Parsed& out) {
    // The stream reads the string's own bytes, so xml has to outlive it. fmemopen takes a
    // non-const pointer, but mode "r" never writes through it. If the assertion below fails, it
    // returns from this helper only: the calling test carries on with retval still 0.
    FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
    ASSERT_NE(nullptr, f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    out.retval = out.prefs.parse(xp, venue, out.found_venue, out.mask);
    // The parser reads from this same stream, so fgetc continues where it stopped. c is an int
    // because EOF has to stay distinct from the byte 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF) out.rest += (char)c;
    fclose(f);
}

// The start tag stays in the text, and parse_block does not skip it, so the reader meets it as its
// first tag. The body supplies its own trailing newline if it wants one.
static std::string block(const std::string& body) {
    return "<global_preferences>\n" + body + "</global_preferences>\n";
}

TEST(GlobalPrefs, ConstructionGivesDefaults) {
    GLOBAL_PREFS p;
    EXPECT_EQ(90, p.battery_charge_min_pct);
    EXPECT_EQ(40, p.battery_max_temperature);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_EQ(60, p.cpu_scheduling_period_minutes);
    EXPECT_EQ(100, p.cpu_usage_limit);
    EXPECT_EQ(60, p.disk_interval);
    EXPECT_EQ(90, p.disk_max_used_pct);
    // Exact comparison works for 0.1 because the default and the expectation are the same decimal
    // value with no arithmetic in between.
    EXPECT_EQ(0.1, p.disk_min_free_gb);
    EXPECT_EQ(3, p.idle_time_to_run);
    EXPECT_FALSE(p.network_wifi_only);
    // The RAM and VM limits are held as fractions, while their XML elements hold percentages: 0.5
    // here corresponds to 50 in a block.
    EXPECT_EQ(0.5, p.ram_max_used_busy_frac);
    EXPECT_EQ(0.9, p.ram_max_used_idle_frac);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_EQ(25, p.suspend_cpu_usage);
    EXPECT_EQ(0.75, p.vm_max_used_frac);
    EXPECT_EQ(0.5, p.work_buf_additional_days);
    EXPECT_EQ(0.1, p.work_buf_min_days);
    EXPECT_EQ(0, p.mod_time);
    EXPECT_STREQ("", p.source_project);
    EXPECT_FALSE(p.host_specific);
    EXPECT_FALSE(p.override_file_present);
    EXPECT_EQ(SPAN_ALWAYS, p.cpu_times.mode());
    for (const TIME_SPAN& d : p.net_times.week.days) EXPECT_FALSE(d.present);

    // defaults leaves the origin fields alone.
    strcpy(p.source_project, "http://p/");
    p.mod_time = 5;
    p.host_specific = true;
    // A changed ordinary preference, to show that defaults() really resets something while the
    // origin fields stay put.
    p.idle_time_to_run = 99;
    p.defaults();
    EXPECT_STREQ("http://p/", p.source_project);
    EXPECT_EQ(5, p.mod_time);
    EXPECT_TRUE(p.host_specific);
    EXPECT_EQ(3, p.idle_time_to_run);
}

// Reading a block sets the booleans before the first element, and not to their defaults.
// run_if_user_active and confirm_before_connecting go from true to false, while network_wifi_only
// goes the other way, from false to true. Leaving a boolean out of a block is therefore not the
// same as leaving it at its default.
TEST(GlobalPrefsParse, EmptyBlockGivesDefaultsWithClearedBooleans) {
    Parsed r;
    parse_block(block(""), "", r);
    ASSERT_EQ(0, r.retval);
    GLOBAL_PREFS d;
    EXPECT_EQ(d.cpu_usage_limit, r.prefs.cpu_usage_limit);
    EXPECT_EQ(d.work_buf_min_days, r.prefs.work_buf_min_days);
    EXPECT_FALSE(r.prefs.run_on_batteries);
    EXPECT_FALSE(r.prefs.run_if_user_active);
    EXPECT_FALSE(r.prefs.leave_apps_in_memory);
    EXPECT_FALSE(r.prefs.confirm_before_connecting);
    EXPECT_FALSE(r.prefs.hangup_if_dialed);
    EXPECT_FALSE(r.prefs.dont_verify_images);
    EXPECT_TRUE(r.prefs.network_wifi_only);
    EXPECT_EQ(0, r.prefs.mod_time);
    // The booleans set in advance do not count as preferences given by the user; a flag needs an
    // element in the block.
    EXPECT_FALSE(r.mask.are_prefs_set());
    EXPECT_FALSE(r.found_venue);
}

TEST(GlobalPrefsParse, ValuesAreClampedOrDropped) {
    struct Case {
        const char* xml;
        // Each accessor converts to double, so that numbers, integers and booleans fit in one
        // table with one expected type.
        std::function<double(const GLOBAL_PREFS&)> field;
        double expected;
        std::function<bool(const GLOBAL_PREFS_MASK&)> flag;
        // Whether the element counts as given. cpu_usage_limit ends at 100 both for a refused 150
        // and for an accepted 100, and only this flag tells the two apart.
        bool flag_set;
    };
    auto ncpus = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
    auto ncpus_f = [](const GLOBAL_PREFS_MASK& m) { return m.max_ncpus_pct; };
    auto limit = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
    auto limit_f = [](const GLOBAL_PREFS_MASK& m) { return m.cpu_usage_limit; };
    // The preference is a fraction and its mask flag is named after the percentage, so the two
    // accessors use different member names. vm_max_used below has the same split.
    auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; };
    auto busy_f = [](const GLOBAL_PREFS_MASK& m) {
        return m.ram_max_used_busy_pct;
    };
    auto cpus = [](const GLOBAL_PREFS& p) { return (double)p.max_cpus; };
    auto cpus_f = [](const GLOBAL_PREFS_MASK& m) { return m.max_cpus; };
    auto period = [](const GLOBAL_PREFS& p) {
        return p.cpu_scheduling_period_minutes;
    };
    auto period_f = [](const GLOBAL_PREFS_MASK& m) {
        return m.cpu_scheduling_period_minutes;
    };
    auto xfer = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
    auto xfer_f = [](const GLOBAL_PREFS_MASK& m) {
        return m.daily_xfer_limit_mb;
    };
    auto days = [](const GLOBAL_PREFS& p) {
        return (double)p.daily_xfer_period_days;
    };
    auto days_f = [](const GLOBAL_PREFS_MASK& m) {
        return m.daily_xfer_period_days;
    };
    auto minbuf = [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; };
    auto minbuf_f = [](const GLOBAL_PREFS_MASK& m) {
        return m.work_buf_min_days;
    };
    auto vm = [](const GLOBAL_PREFS& p) { return p.vm_max_used_frac; };
    auto vm_f = [](const GLOBAL_PREFS_MASK& m) { return m.vm_max_used_pct; };
    auto up = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; };
    auto up_f = [](const GLOBAL_PREFS_MASK& m) { return m.max_bytes_sec_up; };
    auto batt = [](const GLOBAL_PREFS& p) { return (double)p.run_on_batteries; };
    auto batt_f = [](const GLOBAL_PREFS_MASK& m) { return m.run_on_batteries; };
    auto wifi = [](const GLOBAL_PREFS& p) { return (double)p.network_wifi_only; };
    auto wifi_f = [](const GLOBAL_PREFS_MASK& m) {
        return m.network_wifi_only;
    };
    auto host = [](const GLOBAL_PREFS& p) { return (double)p.host_specific; };
    // For the host_specific rows, which look at no mask flag; they therefore have to expect false.
    auto no_flag = [](const GLOBAL_PREFS_MASK&) { return false; };

    // Out-of-range values meet one of two fates. Some are replaced and still flagged:
    // max_ncpus_pct 150 becomes 100, a ram_max_used_busy_pct of 0 becomes the whole RAM (1.0), and
    // a scheduling period of 0.00001 becomes 60. Others are dropped and leave the flag clear:
    // cpu_usage_limit 0 or 150, a negative transfer limit or period, text that is no number, and a
    // max_cpus too large for an int. A refused boolean keeps the value set before reading, which
    // is true for network_wifi_only.
    const Case cases[] = {
        {"<max_ncpus_pct>150</max_ncpus_pct>", ncpus, 100, ncpus_f, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", ncpus, 0, ncpus_f, true},
        {"<max_ncpus_pct>50</max_ncpus_pct>", ncpus, 50, ncpus_f, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", limit, 100, limit_f, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", limit, 100, limit_f, false},
        {"<cpu_usage_limit>100</cpu_usage_limit>", limit, 100, limit_f, true},
        {"<cpu_usage_limit>40</cpu_usage_limit>", limit, 40, limit_f, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0,
         busy_f, true},
        {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", busy, 0.4,
         busy_f, true},
        {"<max_cpus>-3</max_cpus>", cpus, 0, cpus_f, true},
        {"<max_cpus>3000000000</max_cpus>", cpus, 0, cpus_f, false},
        {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>",
         period, 60, period_f, true},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
         period, 30, period_f, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", xfer, 0, xfer_f,
         false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", xfer, 0, xfer_f, true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>", days, 0,
         days_f, false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>", days, 7, days_f,
         true},
        {"<work_buf_min_days>-1</work_buf_min_days>", minbuf, 0, minbuf_f,
         true},
        {"<vm_max_used_pct>50</vm_max_used_pct>", vm, 0.5, vm_f, true},
        {"<max_bytes_sec_up>-10</max_bytes_sec_up>", up, 0, up_f, true},
        {"<max_bytes_sec_up>abc</max_bytes_sec_up>", up, 0, up_f, false},
        // A refused boolean keeps its value; <name></name> has consumed its
        // own end tag, and reading must go on behind it.
        {"<run_on_batteries>1</run_on_batteries>", batt, 1, batt_f, true},
        {"<run_on_batteries/>", batt, 1, batt_f, true},
        {"<run_on_batteries></run_on_batteries>", batt, 0, batt_f, false},
        {"<run_on_batteries>yes</run_on_batteries>", batt, 0, batt_f, false},
        {"<network_wifi_only></network_wifi_only>", wifi, 1, wifi_f, false},
        {"<network_wifi_only>0<x/></network_wifi_only>", wifi, 1, wifi_f,
         false},
        {"<host_specific></host_specific>", host, 0, no_flag, false},
        {"<host_specific>1</host_specific>", host, 1, no_flag, false},
    };
    for (const Case& c : cases) {
        Parsed r;
        // idle_time_to_run follows every tested element and defaults to 3, so finding 7 proves
        // that the reader neither stopped nor swallowed the next element.
        parse_block(block(std::string(c.xml) + "\n<idle_time_to_run>7</idle_time_to_run>\n"),
                    "", r);
        ASSERT_EQ(0, r.retval) << c.xml;
        // Percentages are converted to fractions, so the comparison allows for rounding in the
        // last places.
        EXPECT_DOUBLE_EQ(c.expected, c.field(r.prefs)) << c.xml;
        EXPECT_EQ(c.flag_set, c.flag(r.mask)) << c.xml;
        EXPECT_EQ(7, r.prefs.idle_time_to_run) << "reading stopped at " << c.xml;
    }
}

TEST(GlobalPrefsParse, ElementsAndTheirMaskFlags) {
    Parsed r;
    // Mixes both ways of writing a true boolean, an empty element and a 1, and puts
    // disk_max_used_gb behind an unknown nested element to show that skipping ends at the right
    // tag.
    parse_block(block("<source_project>http://a.example/</source_project>\n"
                      "<source_scheduler>http://a.example/cgi</source_scheduler>\n"
                      "<mod_time>1700000000.5</mod_time>\n"
                      "<run_on_batteries/>\n"
                      "<run_if_user_active>1</run_if_user_active>\n"
                      "<start_hour>8</start_hour><end_hour>17.5</end_hour>\n"
                      "<net_start_hour>1</net_start_hour>\n"
                      "<network_wifi_only>0</network_wifi_only>\n"
                      "<host_specific>1</host_specific>\n"
                      "<override_file_present>1</override_file_present>\n"
                      "<unknown><nested>1</nested></unknown>\n"
                      "<disk_max_used_gb>12</disk_max_used_gb>\n"),
                "", r);
    ASSERT_EQ(0, r.retval);
    EXPECT_STREQ("http://a.example/", r.prefs.source_project);
    EXPECT_STREQ("http://a.example/cgi", r.prefs.source_scheduler);
    EXPECT_EQ(1700000000.5, r.prefs.mod_time);
    EXPECT_TRUE(r.prefs.run_on_batteries);
    EXPECT_TRUE(r.prefs.run_if_user_active);
    EXPECT_EQ(8, r.prefs.cpu_times.start_hour);
    EXPECT_EQ(17.5, r.prefs.cpu_times.end_hour);
    EXPECT_EQ(1, r.prefs.net_times.start_hour);
    EXPECT_FALSE(r.prefs.network_wifi_only);
    EXPECT_TRUE(r.prefs.host_specific);
    EXPECT_FALSE(r.prefs.override_file_present) << "never read from a block";
    EXPECT_EQ(12, r.prefs.disk_max_used_gb);
    EXPECT_TRUE(r.mask.run_on_batteries);
    EXPECT_TRUE(r.mask.start_hour);
    EXPECT_TRUE(r.mask.end_hour);
    EXPECT_TRUE(r.mask.net_start_hour);
    // Start and end hour have separate flags, so a block that gives just one of them marks just
    // that one.
    EXPECT_FALSE(r.mask.net_end_hour);
    EXPECT_TRUE(r.mask.network_wifi_only);
    EXPECT_TRUE(r.mask.disk_max_used_gb);
    EXPECT_FALSE(r.mask.disk_interval);
}

TEST(GlobalPrefsParse, FutureModTimeBecomesNow) {
    // The moment the reader takes as now is not known exactly, so it is bracketed by one clock
    // reading before the call and one after.
    double before = dtime();
    Parsed r;
    parse_block(block("<mod_time>99999999999</mod_time>\n"), "", r);
    double after = dtime();
    ASSERT_EQ(0, r.retval);
    EXPECT_GE(r.prefs.mod_time, before);
    EXPECT_LE(r.prefs.mod_time, after);
}

TEST(GlobalPrefsParse, VenueSelection) {
    // One setting before the venue, one inside it and one behind it, so each case below can tell
    // which parts were applied.
    const std::string home_block = block(
        "<run_on_batteries>1</run_on_batteries>\n"
        "<source_project>http://p/</source_project>\n"
        "<venue name=\"home\">\n"
        "  <idle_time_to_run>5</idle_time_to_run>\n"
        "</venue>\n"
        "<disk_interval>7</disk_interval>\n");

    {   // The matching venue replaces what came before and ends the read.
        Parsed r;
        parse_block(home_block, "home", r);
        ASSERT_EQ(0, r.retval);
        EXPECT_TRUE(r.found_venue);
        // It was read as 1 ahead of the venue, but the match starts the preferences and the mask
        // over. source_project survives that reset.
        EXPECT_FALSE(r.prefs.run_on_batteries);
        EXPECT_EQ(5, r.prefs.idle_time_to_run);
        EXPECT_EQ(60, r.prefs.disk_interval) << "read past the venue's end";
        EXPECT_STREQ("http://p/", r.prefs.source_project);
        EXPECT_TRUE(r.mask.idle_time_to_run);
        EXPECT_FALSE(r.mask.run_on_batteries);
        // The rest of the block, closing tag included, is still in the stream, so a caller that
        // goes on reading from it has to cope with these lines.
        EXPECT_NE(std::string::npos, r.rest.find("<disk_interval>7"));
    }
    {   // A venue of another name is passed over whole.
        Parsed r;
        parse_block(home_block, "work", r);
        ASSERT_EQ(0, r.retval);
        EXPECT_FALSE(r.found_venue);
        // With no match there is no reset either: the settings on both sides of the venue apply
        // together, and the idle time inside it is ignored.
        EXPECT_TRUE(r.prefs.run_on_batteries);
        EXPECT_EQ(3, r.prefs.idle_time_to_run);
        EXPECT_EQ(7, r.prefs.disk_interval);
    }
    {   // The empty host venue of init_data.xml matches a nameless venue.
        Parsed r;
        // A missing name attribute counts as an empty name, which equals the empty venue passed
        // in.
        parse_block(block("<venue>\n<max_cpus>2</max_cpus>\n</venue>\n"), "", r);
        ASSERT_EQ(0, r.retval);
        EXPECT_TRUE(r.found_venue);
        EXPECT_EQ(2, r.prefs.max_cpus);
    }
    {   // ... and not a named one.
        Parsed r;
        parse_block(home_block, "", r);
        EXPECT_FALSE(r.found_venue);
        EXPECT_EQ(7, r.prefs.disk_interval);
    }
}

TEST(GlobalPrefsParse, DayPrefs) {
    Parsed r;
    // Four entries: Wednesday with a start only, day 7 outside 0..6, one with no day at all, and
    // Sunday with network hours only. The second and third are dropped without failing the read.
    parse_block(block("<day_prefs>\n<day_of_week>3</day_of_week>\n"
                      "<start_hour>9</start_hour>\n</day_prefs>\n"
                      "<day_prefs><day_of_week>7</day_of_week>"
                      "<start_hour>1</start_hour><end_hour>2</end_hour></day_prefs>\n"
                      "<day_prefs><start_hour>1</start_hour></day_prefs>\n"
                      "<day_prefs><day_of_week>0</day_of_week>"
                      "<net_start_hour>22</net_start_hour>"
                      "<net_end_hour>6</net_end_hour></day_prefs>\n"
                      "<cpu_usage_limit>50</cpu_usage_limit>\n"),
                "", r);
    ASSERT_EQ(0, r.retval);
    const TIME_SPAN& wed = r.prefs.cpu_times.week.days[3];
    EXPECT_TRUE(wed.present);
    EXPECT_EQ(9, wed.start_hour);
    // The entry gave no end hour, and it is stored as 0 rather than taken from the daily window.
    EXPECT_EQ(0, wed.end_hour);
    // CPU and network hours of one entry go to separate weeks, and a week without hours in the
    // entry is not marked present.
    EXPECT_FALSE(r.prefs.net_times.week.days[3].present);
    // Also catches the two dropped entries, which must not end up under some other day.
    for (int d = 0; d < 7; d++) {
        if (d != 3) {
            EXPECT_FALSE(r.prefs.cpu_times.week.days[d].present) << d;
        }
    }
    EXPECT_TRUE(r.prefs.net_times.week.days[0].present);
    EXPECT_EQ(22, r.prefs.net_times.week.days[0].start_hour);
    EXPECT_EQ(6, r.prefs.net_times.week.days[0].end_hour);
    EXPECT_EQ(50, r.prefs.cpu_usage_limit) << "the block went on";
}

TEST(GlobalPrefsParse, UnknownElementInDayPrefsIsReported) {
    Parsed r;
    // Each capture has to be closed by GetCapturedStderr before another can start. A failed
    // assertion inside parse_block returns to this test, so the capture is closed in that case
    // too.
    testing::internal::CaptureStderr();
    parse_block(block("<day_prefs><day_of_week>1</day_of_week>"
                      "<colour><x>1</x></colour><end_hour>4</end_hour>"
                      "</day_prefs>\n"),
                "", r);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, r.retval);
    // The comparison is with the complete output, so it also proves that the nested <x> is skipped
    // together with its parent and causes no second message.
    EXPECT_EQ("Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; "
              "skipping\n", err);
    EXPECT_EQ(4, r.prefs.cpu_times.week.days[1].end_hour);
}

TEST(GlobalPrefsParse, TruncatedBlocksFail) {
    // The input ends at the top level, inside a weekday entry, inside a venue that does not match,
    // and before any tag.
    const char* cases[] = {
        "<global_preferences>\n<idle_time_to_run>9</idle_time_to_run>\n",
        "<global_preferences>\n<idle_time_to_run>9</idle_time_to_run>\n"
        "<day_prefs><day_of_week>1</day_of_week>",
        "<global_preferences>\n<idle_time_to_run>9</idle_time_to_run>\n"
        "<venue name=\"x\">",
        "",
    };
    for (const char* c : cases) {
        Parsed r;
        parse_block(c, "", r);
        EXPECT_EQ(ERR_XML_SYNTAX, r.retval) << c;
        // The empty text holds no value to check. In the other cases the 9 read before the cut
        // stays in place despite the error, so a failed read does not mean untouched preferences.
        if (*c) {
            EXPECT_EQ(9, r.prefs.idle_time_to_run) << c;
        }
    }
}

TEST(GlobalPrefsParse, BlockWithoutStartTagAndOverlongTexts) {
    Parsed r;
    std::string long_name(300, 'p');
    // The text begins inside the block, as when the caller has already consumed the start tag; the
    // reader accepts both forms. 300 characters are too many for source_project, while 255 must
    // come through complete.
    parse_block("<source_project>" + long_name + "</source_project>\n"
                "<source_scheduler>" + std::string(255, 's') +
                    "</source_scheduler>\n"
                "<disk_interval>5</disk_interval>\n</global_preferences>",
                "", r);
    ASSERT_EQ(0, r.retval);
    // Only termination inside the array is required, so this holds whether an overlong text is cut
    // short or dropped.
    EXPECT_LT(strlen(r.prefs.source_project), sizeof(r.prefs.source_project));
    EXPECT_EQ(std::string(255, 's'), r.prefs.source_scheduler);
    EXPECT_EQ(5, r.prefs.disk_interval);
}

TEST(GlobalPrefs, ParseFile) {
    TempDir dir;
    bool found = true;
    GLOBAL_PREFS p;
    // A file that cannot be opened has an error code of its own, distinct from the syntax error
    // for bad content. The same object is then used again for a successful read.
    EXPECT_EQ(ERR_FOPEN_FAILED,
              p.parse_file(dir.file("missing.xml").c_str(), "", found));
    ASSERT_TRUE(write_file(dir.file("prefs.xml"),
                           block("<venue name=\"school\"><max_cpus>4</max_cpus>"
                                 "</venue>\n")));
    EXPECT_EQ(0, p.parse_file(dir.file("prefs.xml").c_str(), "school", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(4, p.max_cpus);
}

TEST(TimeSpan, SuspendedAndMode) {
    // With start before end, both ends belong to the window: 8-17 still runs at 17.0 and is
    // suspended at 17.01. With start after end the window wraps past midnight and its end is
    // excluded: 22-6 runs at 5.99 and is suspended from 6.0 until just before 22. Equal hours mean
    // no restriction, whatever the hour is.
    struct Case { double start, end, hour; bool suspended; };
    const Case cases[] = {
        {22, 6, 6.0, true},   {22, 6, 21.99, true}, {22, 6, 22.0, false},
        {22, 6, 23.5, false}, {22, 6, 5.99, false},
        {8, 17, 8.0, false},  {8, 17, 17.0, false}, {8, 17, 7.99, true},
        {8, 17, 17.01, true},
        {0, 0, 3, false},     {5, 5, 3, false},     {0, 24, 23.9, false},
        {24, 0, 12, true},
    };
    for (const Case& c : cases) {
        TIME_SPAN span(c.start, c.end);
        EXPECT_EQ(c.suspended, span.suspended(c.hour))
            << c.start << "-" << c.end << " at " << c.hour;
    }
    // The order of the hours matters: 0-24 is always and 24-0 is never. A window that wraps past
    // midnight still counts as SPAN_BETWEEN.
    struct ModeCase { double start, end; int mode; };
    const ModeCase modes[] = {
        {0, 0, SPAN_ALWAYS}, {7, 7, SPAN_ALWAYS}, {0, 24, SPAN_ALWAYS},
        {24, 0, SPAN_NEVER}, {8, 17, SPAN_BETWEEN}, {22, 6, SPAN_BETWEEN},
    };
    for (const ModeCase& m : modes) {
        EXPECT_EQ(m.mode, TIME_SPAN(m.start, m.end).mode())
            << m.start << "-" << m.end;
    }
}

TEST(TimePrefs, WeekdayEntryOverridesTheDailyWindow) {
    // Wednesday 3 January 2024, 10:30 local time.
    struct tm tm = {};
    // tm_year counts from 1900, so 124 is 2024, and tm_mon counts from 0, so 0 is January.
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 3;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    // -1 lets mktime decide whether daylight saving applies, so 10:30 stays 10:30 on the local
    // clock.
    tm.tm_isdst = -1;
    // Built from local time, so weekday and hour come out the same in any time zone. The 0.7 gives
    // the time a fractional part, which must not disturb the result.
    double wednesday = (double)mktime(&tm) + 0.7;

    TIME_PREFS t(12, 13);
    // No weekday entry yet, so the daily window of 12 to 13 decides, and 10.5 lies outside it.
    EXPECT_TRUE(t.suspended(wednesday));
    // Day 3 is Wednesday, counted from Sunday as 0. Its window of 9 to 17 contains 10.5 and takes
    // the place of the daily one entirely; the two are not intersected.
    t.week.set(3, 9, 17);
    EXPECT_FALSE(t.suspended(wednesday));
    t.week.set(2, 0, 24);   // another day changes nothing
    EXPECT_FALSE(t.suspended(wednesday));
    TIME_SPAN night(22, 6);
    t.week.set(3, &night);
    // The wrapping window 22-6 is suspended from 6 to 22, which includes 10.5.
    EXPECT_TRUE(t.suspended(wednesday));
    t.week.unset(3);
    EXPECT_TRUE(t.suspended(wednesday));
    t.week.set(9, 0, 24);   // outside 0..6: ignored
    t.week.unset(-1);
    // Clearing resets the daily window as well as the week: with 12-13 still in force this time
    // would be suspended.
    t.clear();
    EXPECT_FALSE(t.suspended(wednesday));
    for (const TIME_SPAN& d : t.week.days) EXPECT_FALSE(d.present);
}

// The mask selects the writer: with one, write_subset runs and include_origin has no effect; with
// nullptr, the full block is written.
static std::string write_to_string(GLOBAL_PREFS& p, GLOBAL_PREFS_MASK* mask,
                                   bool include_origin) {
    // The array is not initialised, so the empty result expected for an unset mask depends on the
    // buffer being terminated even when nothing is printed. The return value is a copy, made
    // before the array goes away.
    char buf[16384];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    if (mask) {
        p.write_subset(mf, *mask);
    } else {
        p.write(mf, include_origin);
    }
    return buf;
}

TEST(GlobalPrefsWrite, FullBlockReadsBack) {
    GLOBAL_PREFS p;
    // '&', '<' and '>' have to be escaped by the writer, or the block would not read back.
    strcpy(p.source_project, "http://p.example/?a=1&b=<2>");
    strcpy(p.source_scheduler, "http://p.example/sched");
    p.host_specific = true;
    // Six decimals are enough to recover this double exactly, and the check below is exact. The
    // time has to lie in the past, because the reader replaces a future one with the current time.
    p.mod_time = 1700000000.123456;
    // Numbers that differ from the defaults, such as 80 where the default is 90, reveal a
    // preference lost on the way: it would come back as its default.
    p.battery_charge_min_pct = 80;
    p.battery_max_temperature = 45;
    p.confirm_before_connecting = false;
    p.cpu_scheduling_period_minutes = 30;
    // Hours are written with two decimals, so quarter hours like 18.25 survive, but finer steps
    // would be rounded.
    p.cpu_times = TIME_PREFS(8, 18.25);
    p.cpu_times.week.set(1, 9, 17);
    p.cpu_usage_limit = 75;
    p.daily_xfer_limit_mb = 1000;
    p.daily_xfer_period_days = 7;
    p.disk_interval = 120;
    p.disk_max_used_gb = 20;
    p.disk_max_used_pct = 50;
    p.disk_min_free_gb = 2;
    p.dont_verify_images = true;
    p.hangup_if_dialed = true;
    p.idle_time_to_run = 10;
    p.leave_apps_in_memory = true;
    p.max_bytes_sec_down = 1e6;
    p.max_bytes_sec_up = 5e5;
    p.max_cpus = 6;
    p.max_ncpus_pct = 75;
    p.net_times = TIME_PREFS(1, 5);
    p.net_times.week.set(6, 22.5, 6.75);
    p.network_wifi_only = true;
    // Written as a percentage and divided again on reading. 0.25, 0.5 and 0.75 are exact in
    // binary, so the exact comparisons below hold.
    p.ram_max_used_busy_frac = 0.25;
    p.ram_max_used_idle_frac = 0.75;
    p.run_gpu_if_user_active = true;
    p.run_if_user_active = false;
    p.run_on_batteries = true;
    p.suspend_cpu_usage = 50;
    p.suspend_if_no_recent_input = 30;
    p.vm_max_used_frac = 0.5;
    p.work_buf_additional_days = 2;
    p.work_buf_min_days = 1;
    p.override_file_present = true;

    std::string xml = write_to_string(p, nullptr, true);
    // The flag appears in the output, but the reader never takes it from a block, so q is not
    // checked for it.
    EXPECT_NE(std::string::npos, xml.find("<override_file_present>1<"));
    EXPECT_NE(std::string::npos,
              xml.find("   <day_prefs>\n      <day_of_week>1</day_of_week>\n"
                       "      <start_hour>9.00</start_hour>\n"
                       "      <end_hour>17.00</end_hour>\n   </day_prefs>\n"));
    Parsed r;
    // The block is read with an empty venue and holds no venue element, so the top-level values
    // are the ones that count.
    parse_block(xml, "", r);
    ASSERT_EQ(0, r.retval) << xml;
    GLOBAL_PREFS& q = r.prefs;
    EXPECT_STREQ(p.source_project, q.source_project);
    EXPECT_STREQ(p.source_scheduler, q.source_scheduler);
    EXPECT_TRUE(q.host_specific);
    EXPECT_EQ(p.mod_time, q.mod_time);
    EXPECT_EQ(p.battery_charge_min_pct, q.battery_charge_min_pct);
    EXPECT_EQ(p.battery_max_temperature, q.battery_max_temperature);
    EXPECT_EQ(p.confirm_before_connecting, q.confirm_before_connecting);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, q.cpu_scheduling_period_minutes);
    EXPECT_EQ(8, q.cpu_times.start_hour);
    EXPECT_EQ(18.25, q.cpu_times.end_hour);
    EXPECT_TRUE(q.cpu_times.week.days[1].present);
    EXPECT_EQ(17, q.cpu_times.week.days[1].end_hour);
    EXPECT_EQ(p.cpu_usage_limit, q.cpu_usage_limit);
    EXPECT_EQ(p.daily_xfer_limit_mb, q.daily_xfer_limit_mb);
    EXPECT_EQ(p.daily_xfer_period_days, q.daily_xfer_period_days);
    EXPECT_EQ(p.disk_interval, q.disk_interval);
    EXPECT_EQ(p.disk_max_used_gb, q.disk_max_used_gb);
    EXPECT_EQ(p.disk_max_used_pct, q.disk_max_used_pct);
    EXPECT_EQ(p.disk_min_free_gb, q.disk_min_free_gb);
    EXPECT_EQ(p.dont_verify_images, q.dont_verify_images);
    EXPECT_EQ(p.hangup_if_dialed, q.hangup_if_dialed);
    EXPECT_EQ(p.idle_time_to_run, q.idle_time_to_run);
    EXPECT_EQ(p.leave_apps_in_memory, q.leave_apps_in_memory);
    EXPECT_EQ(p.max_bytes_sec_down, q.max_bytes_sec_down);
    EXPECT_EQ(p.max_bytes_sec_up, q.max_bytes_sec_up);
    EXPECT_EQ(p.max_cpus, q.max_cpus);
    EXPECT_EQ(p.max_ncpus_pct, q.max_ncpus_pct);
    EXPECT_EQ(1, q.net_times.start_hour);
    EXPECT_EQ(5, q.net_times.end_hour);
    EXPECT_TRUE(q.net_times.week.days[6].present);
    EXPECT_EQ(22.5, q.net_times.week.days[6].start_hour);
    EXPECT_EQ(6.75, q.net_times.week.days[6].end_hour);
    EXPECT_EQ(p.network_wifi_only, q.network_wifi_only);
    EXPECT_EQ(p.ram_max_used_busy_frac, q.ram_max_used_busy_frac);
    EXPECT_EQ(p.ram_max_used_idle_frac, q.ram_max_used_idle_frac);
    EXPECT_EQ(p.run_gpu_if_user_active, q.run_gpu_if_user_active);
    EXPECT_EQ(p.run_if_user_active, q.run_if_user_active);
    EXPECT_EQ(p.run_on_batteries, q.run_on_batteries);
    EXPECT_EQ(p.suspend_cpu_usage, q.suspend_cpu_usage);
    EXPECT_EQ(p.suspend_if_no_recent_input, q.suspend_if_no_recent_input);
    EXPECT_EQ(p.vm_max_used_frac, q.vm_max_used_frac);
    EXPECT_EQ(p.work_buf_additional_days, q.work_buf_additional_days);
    EXPECT_EQ(p.work_buf_min_days, q.work_buf_min_days);

    // The plain block leaves the scheduler and host flag out; max_cpus 0
    // is not written.
    p.max_cpus = 0;
    xml = write_to_string(p, nullptr, false);
    EXPECT_EQ(std::string::npos, xml.find("source_scheduler"));
    // p.host_specific is still true, so it is missing because of include_origin, not because of
    // its value.
    EXPECT_EQ(std::string::npos, xml.find("host_specific"));
    // The search cannot hit max_ncpus_pct by mistake, since the n comes between "max_" and "cpus".
    EXPECT_EQ(std::string::npos, xml.find("max_cpus"));
    EXPECT_EQ(0u, xml.find("<global_preferences>\n"));
}

TEST(GlobalPrefsWrite, SubsetWritesOnlyMaskedPreferences) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // With no flag set, nothing at all is written, not even the enclosing tags.
    EXPECT_EQ("", write_to_string(p, &mask, false));

    Parsed r;
    parse_block(block("<cpu_usage_limit>60</cpu_usage_limit>\n"
                      "<vm_max_used_pct>40</vm_max_used_pct>\n"
                      "<source_project>x</source_project>\n"
                      "<day_prefs><day_of_week>2</day_of_week>"
                      "<start_hour>1</start_hour></day_prefs>\n"),
                "", r);
    ASSERT_EQ(0, r.retval);
    // The order is the writer's own: vm_max_used_pct comes first although it was read second. The
    // fraction 0.4 turns back into 40, source_project is left out although the block gave it, and
    // the weekday entry shows its missing end hour as 0.00.
    EXPECT_EQ("<global_preferences>\n"
              "   <vm_max_used_pct>40</vm_max_used_pct>\n"
              "   <cpu_usage_limit>60</cpu_usage_limit>\n"
              "   <day_prefs>\n"
              "      <day_of_week>2</day_of_week>\n"
              "      <start_hour>1.00</start_hour>\n"
              "      <end_hour>0.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n",
              write_to_string(r.prefs, &r.mask, false));
}

}  // namespace
