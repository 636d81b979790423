// init_data.xml: the reader's edge cases, copying of the record, and a
// write/read round trip of a fully populated record.
#include "init_data.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "decimal_comma_locale.h"
#include "error_numbers.h"
#include "test_util.h"

namespace {

// The outcome of one reader call, kept together so that a test can check the code and the log text
// side by side. The text is also empty when the file could not be opened, so only retval tells
// that case from a quiet success.
struct ReadResult {
    int retval;
    std::string err;    // what the reader wrote to standard error
};

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own
// directory. Calls within one test reuse the same two file names and overwrite them. The input and
// the written output have different names, so text from written can be passed straight to read.
class InitDataFile : public testing::Test {
protected:
    // Writes `xml` as init_data.xml in this test's directory and reads it
    // into `aid` through a real stdio stream.
    ReadResult read(const std::string& xml, APP_INIT_DATA& aid) {
        std::string path = dir_.file(INIT_DATA_FILE);
        EXPECT_TRUE(write_file(path, xml));
        FILE* f = fopen(path.c_str(), "r");
        // A fatal assertion can only be used in a function returning void. The null stream is
        // therefore recorded as a failure here, and the return below keeps it away from the
        // parser.
        EXPECT_NE(nullptr, f);
        if (!f) return {ERR_FOPEN_FAILED, ""};
        // GoogleTest allows one capture of standard error at a time, so each start needs its
        // matching get before the next call. Only the parser runs in between; a return placed
        // there would leave the capture open.
        testing::internal::CaptureStderr();
        int retval = parse_init_data_file(f, aid);
        std::string err = testing::internal::GetCapturedStderr();
        // The stream stays owned by this helper, whether parsing succeeded or failed.
        fclose(f);
        return {retval, err};
    }

    // Returns the complete text the writer produces for a record, so that two records can be
    // compared over everything the writer puts out without naming each field.
    std::string written(APP_INIT_DATA& aid) {
        std::string path = dir_.file("written.xml");
        FILE* f = fopen(path.c_str(), "w");
        EXPECT_NE(nullptr, f);
        if (!f) return "";
        EXPECT_EQ(0, write_init_data_file(f, aid));
        // Closing flushes the stdio buffer; reading the file back before this could give a cut or
        // empty text.
        fclose(f);
        return read_file(path);
    }

    TempDir dir_;
};

TEST_F(InitDataFile, EmptyRootGivesClearedValues) {
    // Both forms carry no fields. The second adds a declaration, a comment and line breaks, none
    // of which may count as an error or as stray text.
    const char* files[] = {
        "<app_init_data></app_init_data>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n"
        "<app_init_data>\n</app_init_data>\n",
    };
    for (const char* xml : files) {
        APP_INIT_DATA aid;
        // Old values are planted first, so the checks below show that a successful read resets the
        // record instead of merely leaving a fresh one alone.
        aid.slot = 5;
        strcpy(aid.app_name, "old");
        ReadResult r = read(xml, aid);
        ASSERT_EQ(0, r.retval) << xml;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0, aid.slot);
        EXPECT_STREQ("", aid.app_name);
        EXPECT_EQ(nullptr, aid.project_preferences);
        EXPECT_EQ(0, aid.fraction_done_start);
        // With no element given, the end of the range is 1 and its start 0. The two gpu indexes
        // reset to -1, not 0.
        EXPECT_EQ(1, aid.fraction_done_end);
        EXPECT_EQ(-1, aid.gpu_device_num);
        EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
        EXPECT_EQ(0, aid.shm_key);

        // Every other field as clear leaves it.
        APP_INIT_DATA expected;
        // The expected record gets the 1 by hand because the reader supplies that value itself.
        // Comparing the written texts then covers the remaining fields, as far as the writer
        // outputs them.
        expected.clear();
        expected.fraction_done_end = 1;
        EXPECT_EQ(written(expected), written(aid));
    }
}

TEST_F(InitDataFile, WrongRootLeavesRecordUntouched) {
    // In order: a misspelt root, no input at all, a UTF-8 byte order mark in front of an otherwise
    // good root, and text without markup. The mark is not skipped, so that file is refused like
    // the others.
    const char* files[] = {"<app_init_dat></app_init_dat>", "",
                           "\xEF\xBB\xBF<app_init_data></app_init_data>",
                           "plain text"};
    for (const char* xml : files) {
        APP_INIT_DATA aid;
        // The root must be recognised before anything is cleared. A number and an allocated text
        // are planted to show that neither is reset when the root is refused.
        aid.slot = 42;
        aid.project_preferences = strdup("<project_preferences>\n");
        ReadResult r = read(xml, aid);
        EXPECT_EQ(ERR_XML_SYNTAX, r.retval) << xml;
        EXPECT_EQ("no start tag in app init data\n", r.err) << xml;
        EXPECT_EQ(42, aid.slot);
        EXPECT_STREQ("<project_preferences>\n", aid.project_preferences);
    }
}

TEST_F(InitDataFile, SimpleElements) {
    APP_INIT_DATA aid;
    ReadResult r = read(
        "<app_init_data>\n"
        "<slot>1</slot>\n"
        "<unknown><slot>9</slot><deeper><x/></deeper></unknown>\n"
        "<slot>3</slot>\n"
        "<user_name>A &amp;amp; B</user_name>\n"
        "<team_name>&amp;lt;team&amp;gt;</team_name>\n"
        "<project_dir>/p &amp; q</project_dir>\n"
        "<gpu_type>NVIDIA</gpu_type>\n"
        "<gpu_device_num>1</gpu_device_num>\n"
        "<shm_key>-1</shm_key>\n"
        "<wu_cpu_time>12.5</wu_cpu_time>\n"
        "<checkpoint_period>60</checkpoint_period>\n"
        "<fraction_done_start>0.25</fraction_done_start>\n"
        "<fraction_done_end>0.5</fraction_done_end>\n"
        "<using_sandbox/>\n"
        "<vbox_window>0</vbox_window>\n"
        "<client_pid>0x10</client_pid>\n"
        "</app_init_data>\n"
        "<slot>8</slot> nothing here is read\n",
        aid);
    // The client_pid text 0x10 gives 16, so integers accept a hexadecimal prefix. An empty
    // using_sandbox tag counts as true. The slot of 8 stands after the root's end tag and must not
    // replace the 3.
    ASSERT_EQ(0, r.retval);
    EXPECT_EQ("", r.err) << "unrecognised elements are skipped silently";
    EXPECT_EQ(3, aid.slot) << "the later element wins, nested ones are skipped";
    // This field is decoded twice: "A &amp;amp; B" becomes "A &amp; B" and then "A & B". The team
    // name goes the same way, through "&lt;team&gt;" to "<team>".
    EXPECT_STREQ("A & B", aid.user_name);
    EXPECT_STREQ("<team>", aid.team_name);
    EXPECT_STREQ("/p & q", aid.project_dir) << "decoded once only";
    EXPECT_STREQ("NVIDIA", aid.gpu_type);
    EXPECT_EQ(1, aid.gpu_device_num);
    EXPECT_EQ(-1, aid.shm_key);
    EXPECT_EQ(12.5, aid.wu_cpu_time);
    EXPECT_EQ(60, aid.checkpoint_period);
    EXPECT_EQ(0.25, aid.fraction_done_start);
    EXPECT_EQ(0.5, aid.fraction_done_end);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_EQ(16, aid.client_pid);
}

TEST_F(InitDataFile, BadValuesKeepTheirFieldsAndReadingGoesOn) {
    APP_INIT_DATA aid;
    // 300 characters are meant to exceed the app_name buffer, as the 100 for gpu_type are meant to
    // exceed that one. The checks below ask only that the stored text is terminated within its
    // array, not whether it was cut or refused.
    std::string long_text(300, 'n');
    ReadResult r = read(
        "<app_init_data>\n"
        "<slot>3000000000</slot>\n"
        "<gpu_device_num>abc</gpu_device_num>\n"
        "<rsc_fpops_est>1e999</rsc_fpops_est>\n"
        "<gpu_type>" + std::string(100, 'g') + "</gpu_type>\n"
        "<app_name>" + long_text + "</app_name>\n"
        // Refused booleans: the first consumes its own end tag.
        "<using_sandbox></using_sandbox>\n"
        "<vbox_window>true</vbox_window>\n"
        "<vm_extensions_disabled>1<x/></vm_extensions_disabled>\n"
        "<hostid>7</hostid>\n"
        "stray text\n"
        "<teamid>8</teamid>\n"
        "</app_init_data>\n",
        aid);
    ASSERT_EQ(0, r.retval);
    // 3000000000 is above the 32-bit int maximum of 2147483647, so the field keeps its cleared 0
    // rather than a wrapped number. In the same way "abc" leaves -1, and 1e999, which is beyond
    // the range of a double, leaves 0.
    EXPECT_EQ(0, aid.slot);
    EXPECT_EQ(-1, aid.gpu_device_num);
    EXPECT_EQ(0, aid.rsc_fpops_est);
    EXPECT_LT(strlen(aid.gpu_type), sizeof(aid.gpu_type));
    EXPECT_LT(strlen(aid.app_name), sizeof(aid.app_name));
    EXPECT_FALSE(aid.using_sandbox);
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    // These two fields follow the refused booleans and the stray text. Their values show that the
    // reader finds its place again after each bad element instead of giving up on the rest.
    EXPECT_EQ(7, aid.hostid);
    EXPECT_EQ(8, aid.teamid);
    // A search is used rather than an exact match, because the other bad values in this input may
    // add messages of their own.
    EXPECT_NE(std::string::npos,
              r.err.find("unexpected text in init_data.xml: stray text\n"))
        << r.err;
}

TEST_F(InitDataFile, OverlongAuthenticatorNeverReachesTheLog) {
    APP_INIT_DATA aid;
    // The marker sits behind 250 filler characters, at the very end of the value. If the part that
    // does not fit were treated as stray text and logged, the marker would appear in the captured
    // output.
    std::string secret = std::string(250, 'a') + "SECRETTAIL0123456789";
    // The second file hides the marker in a nested element instead of an overlong value, which is
    // another way for the content to end up in a message.
    const std::string files[] = {
        "<app_init_data>\n<authenticator>" + secret +
            "</authenticator>\n<slot>4</slot>\n</app_init_data>\n",
        "<app_init_data>\n<authenticator><b>SECRETTAIL</b></authenticator>\n"
            "<slot>4</slot>\n</app_init_data>\n",
    };
    for (const std::string& xml : files) {
        ReadResult r = read(xml, aid);
        EXPECT_EQ(0, r.retval);
        EXPECT_EQ(std::string::npos, r.err.find("SECRETTAIL")) << r.err;
        // Slot follows the authenticator, so reading it proves that the bad value was passed over
        // completely and did not swallow the next element.
        EXPECT_EQ(4, aid.slot);
        EXPECT_LT(strlen(aid.authenticator), sizeof(aid.authenticator));
    }
}

TEST_F(InitDataFile, TruncatedFilesFail) {
    // The input is a std::string because one case has a NUL at offset 31, after the root tag (16
    // bytes) and the slot line (15). A plain C string would end there, whereas the length of 68
    // keeps the hostid line and the end tag in the file.
    struct Case { std::string xml; const char* message; };
    const Case cases[] = {
        {"<app_init_data>\n<slot>3</slot>\n<wu_name>w</wu_name>\n",
         "parse_init_data_file: no end tag\n"},
        {"<app_init_data>\n<slot>3</slot>\n<host_info>\n<p_ncpus>2</p_ncpus>\n",
         "parse_init_data_file: no end tag\n"},
        {"<app_init_data>\n<slot>3</slot>\n<proxy_info>\n",
         "parse_init_data_file: no end tag\n"},
        // The preferences reader's own error is returned without a message.
        {"<app_init_data>\n<slot>3</slot>\n<global_preferences>\n"
         "<max_cpus>2</max_cpus>\n",
         ""},
        {"<app_init_data>\n<slot>3</slot>\n<project_preferences>\n<a>1</a>\n",
         ""},
        // A NUL byte ends the input for the parser.
        {std::string("<app_init_data>\n<slot>3</slot>\n\0<hostid>1</hostid>\n"
                     "</app_init_data>\n", 68),
         "parse_init_data_file: no end tag\n"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        ReadResult r = read(c.xml, aid);
        EXPECT_EQ(ERR_XML_SYNTAX, r.retval) << c.xml;
        EXPECT_EQ(c.message, r.err) << c.xml;
        // A cut file is not rolled back, unlike one with a wrong root: the record was already
        // cleared and partly filled. A caller that gets the error must not assume its earlier
        // values are still there.
        EXPECT_EQ(3, aid.slot) << "fields before the cut are kept";
    }
}

TEST_F(InitDataFile, ProjectPreferencesAreCopiedRaw) {
    // A null stored pointer means that the reader must leave no text at all, which differs from an
    // empty block.
    struct Case { std::string block; const char* stored; };
    // The stored text is a fixed start tag line, then the input after the start tag, then a fixed
    // end tag line. A line break right after the tag in the input therefore shows up as a blank
    // line, and the third case, with an element there, has none. The input line holding the end
    // tag is dropped whole, which is why <b>2</b> is lost in the second case. Entities stay
    // undecoded.
    const Case cases[] = {
        {"<project_preferences>\n<a>1</a>\n  <b x=\"2\">&amp;</b>\n"
         "</project_preferences>\n",
         "<project_preferences>\n\n<a>1</a>\n  <b x=\"2\">&amp;</b>\n"
         "</project_preferences>\n"},
        {"<project_preferences>\n<a>1</a>\n<b>2</b></project_preferences>\n",
         "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        {"<project_preferences><a>1</a>\n</project_preferences> <c/>\n",
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n"},
        // A later block replaces the earlier one.
        {"<project_preferences>\nfirst\n</project_preferences>\n"
         "<project_preferences>\nsecond\n</project_preferences>\n",
         "<project_preferences>\n\nsecond\n</project_preferences>\n"},
        {"<project_preferences/>\n", nullptr},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        ReadResult r = read("<app_init_data>\n" + c.block +
                                "<slot>2</slot>\n</app_init_data>\n",
                            aid);
        ASSERT_EQ(0, r.retval) << c.block;
        // Slot comes after the block, so the value 2 shows that the reader resumed behind the end
        // tag, also for the empty tag and the repeated block.
        EXPECT_EQ(2, aid.slot) << c.block;
        if (c.stored) {
            ASSERT_NE(nullptr, aid.project_preferences) << c.block;
            EXPECT_STREQ(c.stored, aid.project_preferences);
        } else {
            EXPECT_EQ(nullptr, aid.project_preferences);
        }
    }
}

TEST_F(InitDataFile, EmbeddedRecords) {
    APP_INIT_DATA aid;
    ReadResult r = read(
        "<app_init_data>\n"
        "<global_preferences>\n"
        "  <max_cpus>3</max_cpus>\n"
        "  <venue>\n"
        "    <idle_time_to_run>5</idle_time_to_run>\n"
        "  </venue>\n"
        "  <max_cpus>6</max_cpus>\n"
        "  <hostid>77</hostid>\n"
        "</global_preferences>\n"
        "<host_info>\n<p_ncpus>8</p_ncpus>\n</host_info>\n"
        "<proxy_info>\n<socks_server_name>s</socks_server_name>\n</proxy_info>\n"
        "<slot>1</slot>\n"
        "</app_init_data>\n",
        aid);
    ASSERT_EQ(0, r.retval);
    // The nameless venue matches the empty host venue: what precedes it is
    // dropped and what follows it reaches the file's own loop.
    EXPECT_EQ(0, aid.global_preferences.max_cpus);
    // The value inside the venue is the one that counts. The max_cpus of 6 after it is no longer
    // read as a preference, so the field above stays 0.
    EXPECT_EQ(5, aid.global_preferences.idle_time_to_run);
    // This hostid stands inside the preferences block in the text, but it follows the venue and so
    // lands in the record's own field.
    EXPECT_EQ(77, aid.hostid);
    EXPECT_EQ(8, aid.host_info.p_ncpus);
    EXPECT_TRUE(aid.proxy_info.present);
    EXPECT_STREQ("s", aid.proxy_info.socks_server_name);
    EXPECT_EQ(1, aid.slot);
}

TEST(AppInitData, CopiesOwnTheirProjectPreferences) {
    APP_INIT_DATA a;
    a.slot = 7;
    strcpy(a.authenticator, "k");
    a.global_preferences.max_cpus = 3;
    a.host_info.p_ncpus = 4;
    // The text must come from the malloc family, because it is released with free.
    a.project_preferences = strdup("<project_preferences>\nx\n</project_preferences>\n");

    APP_INIT_DATA b(a);
    ASSERT_NE(nullptr, b.project_preferences);
    // The pointers must differ while the texts match. A shared pointer would let one record free
    // or change the text of the other.
    EXPECT_NE(a.project_preferences, b.project_preferences);
    EXPECT_STREQ(a.project_preferences, b.project_preferences);
    EXPECT_EQ(7, b.slot);
    EXPECT_STREQ("k", b.authenticator);
    EXPECT_EQ(3, b.global_preferences.max_cpus);
    EXPECT_EQ(4, b.host_info.p_ncpus);

    APP_INIT_DATA c;
    c.project_preferences = strdup("replaced");   // released by the assignment
    c = a;
    EXPECT_NE(a.project_preferences, c.project_preferences);
    EXPECT_STREQ(a.project_preferences, c.project_preferences);

    // Self-assignment goes through a second name for the same record. An assignment that freed the
    // old text before copying would destroy its own source here.
    APP_INIT_DATA& same = c;
    c = same;
    EXPECT_STREQ(a.project_preferences, c.project_preferences);

    APP_INIT_DATA empty;
    // Assigning from a record without preferences must end with a null pointer, not with the
    // previous text left in place.
    c = empty;
    EXPECT_EQ(nullptr, c.project_preferences);
    EXPECT_EQ(0, c.slot);

    // clear forgets the text without freeing it: the caller frees first.
    free(b.project_preferences);
    b.clear();
    EXPECT_EQ(nullptr, b.project_preferences);
    EXPECT_EQ(-1, b.gpu_device_num);
}

// Every field away from its default, texts that need escaping.
static void populate(APP_INIT_DATA& a) {
    a.major_version = 8;
    a.minor_version = 2;
    a.release = 1;
    a.app_version = 716;
    strcpy(a.app_name, "app <one> & \"two\"");
    // Spaces at the ends are kept by writing them as &#32;, as the output test below checks; the
    // ones between the words stay plain.
    strcpy(a.symstore, " leading and trailing spaces ");
    strcpy(a.acct_mgr_url, "http://am.example/?a=1&b=2");
    // The blank line after the start tag matches the form the reader stores. Without it, the text
    // read back would differ from this one although nothing was lost.
    a.project_preferences =
        strdup("<project_preferences>\n\n<colour>blue</colour>\n"
               "  <size units=\"px\">12</size>\n</project_preferences>\n");
    a.userid = 123;
    a.teamid = 45;
    a.hostid = 6789;
    // The stored text holds the five characters "&amp;" literally, so a missing or extra decoding
    // pass changes it. The writer escapes twice: "&amp;" becomes "&amp;amp;" and then
    // "&amp;amp;amp;", and the tab becomes "&#9;" and then "&amp;#9;".
    strcpy(a.user_name, "J\xC3\xBCrgen &amp; <Co>\ttab");
    strcpy(a.team_name, " &lt;team&gt; ");
    strcpy(a.project_dir, "/var/lib/client/projects/p.example");
    strcpy(a.nuvix_dir, "/var/lib/client");
    strcpy(a.wu_name, "wu_1_2");
    strcpy(a.result_name, "wu_1_2_0");
    strcpy(a.authenticator, "0123456789abcdef");
    a.slot = 3;
    a.client_pid = 4242;
    a.user_total_credit = 1234.5;
    a.user_expavg_credit = 0.1;
    // Neither this quotient nor 0.1 has an exact binary form. They compare equal after a round
    // trip only if the writer gives enough digits.
    a.host_total_credit = 1e10 / 3;
    a.host_expavg_credit = 2.75;
    a.resource_share_fraction = 0.3;
    a.starting_elapsed_time = 100.25;
    a.using_sandbox = true;
    a.vm_extensions_disabled = true;
    a.rsc_fpops_est = 1e13;
    a.rsc_fpops_bound = 1e14;
    a.rsc_memory_bound = 5e8;
    a.rsc_disk_bound = 1e9;
    a.computation_deadline = 1700000000.5;
    a.fraction_done_start = 0.2;
    a.fraction_done_end = 0.8;
    strcpy(a.gpu_type, "NVIDIA");
    a.gpu_device_num = 1;
    a.gpu_opencl_dev_index = 2;
    a.gpu_usage = 0.5;
    a.ncpus = 2;
    a.vbox_window = true;
    a.checkpoint_period = 120;
    a.shm_key = -1;
    a.wu_cpu_time = 33.125;

    GLOBAL_PREFS& g = a.global_preferences;
    strcpy(g.source_project, "http://p.example/");
    strcpy(g.source_scheduler, "http://p.example/cgi");
    g.host_specific = true;
    g.mod_time = 1690000000.25;
    g.max_cpus = 4;
    g.cpu_usage_limit = 80;
    g.run_on_batteries = true;
    g.network_wifi_only = false;
    g.ram_max_used_busy_frac = 0.25;
    // Only day 2 gets hours, 8 to 20, so the tests can look for that one entry under days[2].
    g.cpu_times.week.set(2, 8, 20);

    HOST_INFO& h = a.host_info;
    h.timezone = 3600;
    strcpy(h.domain_name, "host.example");
    strcpy(h.ip_addr, "192.0.2.1");
    strcpy(h.host_cpid, "abcdef");
    h.p_ncpus = 8;
    strcpy(h.p_vendor, "Vendor & Co");
    strcpy(h.p_model, "Model <9>");
    strcpy(h.p_features, "fpu sse sse2");
    h.p_fpops = 3e9;
    h.p_iops = 9e9;
    h.p_membw = 1.5e10;
    h.p_calculated = 1690000000;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 16e9;
    h.m_cache = 8e6;
    h.m_swap = 2e9;
    h.d_total = 1e12;
    h.d_free = 4e11;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1");
    h.num_opencl_cpu_platforms = 1;
    strcpy(h.opencl_cpu_prop[0].platform_vendor, "CPU platform");
    strcpy(h.opencl_cpu_prop[0].opencl_prop.name, "cpu device");
    strcpy(h.opencl_cpu_prop[0].opencl_prop.opencl_device_version,
           "OpenCL 1.2 (Build 7)");
    h.opencl_cpu_prop[0].opencl_prop.max_compute_units = 16;
    COPROC gpu;
    strcpy(gpu.type, "NVIDIA");
    gpu.count = 2;
    gpu.peak_flops = 5e12;
    gpu.available_ram = 4e9;
    // The added device lands at index 1 and brings the count to 2, so one entry is already there
    // before the call.
    h.coprocs.add(gpu);

    PROXY_INFO& p = a.proxy_info;
    p.use_http_proxy = true;
    strcpy(p.http_server_name, "proxy.example");
    p.http_server_port = 3128;
    strcpy(p.http_user_name, "u");
    strcpy(p.http_user_passwd, "pw&1");
    strcpy(p.socks_server_name, "socks.example");
    p.socks_server_port = 1080;
    strcpy(p.socks5_user_name, "s");
    strcpy(p.socks5_user_passwd, "pw<2");
    strcpy(p.no_proxy, "localhost");
}

// Unrecognised elements are skipped silently, so an empty log does not prove that each written
// name was understood; the comparisons below do that. A new field needs a value in populate and a
// line here.
TEST_F(InitDataFile, WrittenRecordReadsBackEqual) {
    APP_INIT_DATA a;
    populate(a);
    std::string xml = written(a);

    APP_INIT_DATA b;
    ReadResult r = read(xml, b);
    ASSERT_EQ(0, r.retval) << xml;
    EXPECT_EQ("", r.err);

    EXPECT_EQ(a.major_version, b.major_version);
    EXPECT_EQ(a.minor_version, b.minor_version);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.app_version, b.app_version);
    EXPECT_STREQ(a.app_name, b.app_name);
    EXPECT_STREQ(a.symstore, b.symstore);
    EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
    ASSERT_NE(nullptr, b.project_preferences);
    EXPECT_STREQ(a.project_preferences, b.project_preferences);
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.teamid, b.teamid);
    EXPECT_EQ(a.hostid, b.hostid);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.team_name, b.team_name);
    EXPECT_STREQ(a.project_dir, b.project_dir);
    EXPECT_STREQ(a.nuvix_dir, b.nuvix_dir);
    EXPECT_STREQ(a.wu_name, b.wu_name);
    EXPECT_STREQ(a.result_name, b.result_name);
    EXPECT_STREQ(a.authenticator, b.authenticator);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.client_pid, b.client_pid);
    // The doubles are compared exactly, without a tolerance, because the file must not cost any
    // precision.
    EXPECT_EQ(a.user_total_credit, b.user_total_credit);
    EXPECT_EQ(a.user_expavg_credit, b.user_expavg_credit);
    EXPECT_EQ(a.host_total_credit, b.host_total_credit);
    EXPECT_EQ(a.host_expavg_credit, b.host_expavg_credit);
    EXPECT_EQ(a.resource_share_fraction, b.resource_share_fraction);
    EXPECT_EQ(a.starting_elapsed_time, b.starting_elapsed_time);
    EXPECT_EQ(a.using_sandbox, b.using_sandbox);
    EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
    EXPECT_EQ(a.rsc_fpops_est, b.rsc_fpops_est);
    EXPECT_EQ(a.rsc_fpops_bound, b.rsc_fpops_bound);
    EXPECT_EQ(a.rsc_memory_bound, b.rsc_memory_bound);
    EXPECT_EQ(a.rsc_disk_bound, b.rsc_disk_bound);
    EXPECT_EQ(a.computation_deadline, b.computation_deadline);
    EXPECT_EQ(a.fraction_done_start, b.fraction_done_start);
    EXPECT_EQ(a.fraction_done_end, b.fraction_done_end);
    EXPECT_STREQ(a.gpu_type, b.gpu_type);
    EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
    EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    EXPECT_EQ(a.gpu_usage, b.gpu_usage);
    EXPECT_EQ(a.ncpus, b.ncpus);
    EXPECT_EQ(a.vbox_window, b.vbox_window);
    EXPECT_EQ(a.checkpoint_period, b.checkpoint_period);
    EXPECT_EQ(a.shm_key, b.shm_key);
    EXPECT_EQ(a.wu_cpu_time, b.wu_cpu_time);

    // Nested records: a few fields by name, then everything their writers
    // write by writing the read-back record again.
    EXPECT_STREQ("http://p.example/cgi", b.global_preferences.source_scheduler);
    EXPECT_TRUE(b.global_preferences.host_specific);
    EXPECT_EQ(4, b.global_preferences.max_cpus);
    EXPECT_TRUE(b.global_preferences.cpu_times.week.days[2].present);
    EXPECT_STREQ("Model <9>", b.host_info.p_model);
    EXPECT_EQ(2, b.host_info.coprocs.count);
    EXPECT_STREQ("pw&1", b.proxy_info.http_user_passwd);
    EXPECT_STREQ("pw<2", b.proxy_info.socks5_user_passwd);
    // A nested value lost on reading would be written differently here. A value that the writer
    // omits both times would not show up, which is why a few are also checked by name.
    EXPECT_EQ(xml, written(b));
}

TEST_F(InitDataFile, WriterOutputShape) {
    APP_INIT_DATA a;
    populate(a);
    std::string xml = written(a);
    EXPECT_EQ(0u, xml.find("<app_init_data>\n"));
    EXPECT_NE(std::string::npos,
              xml.find("<app_name>app &lt;one&gt; &amp; \"two\"</app_name>\n"));
    EXPECT_NE(std::string::npos,
              xml.find("<symstore>&#32;leading and trailing spaces&#32;"
                       "</symstore>\n"));
    // Read twice by the reader, so written twice escaped.
    EXPECT_NE(std::string::npos,
              xml.find("<user_name>J\xC3\xBCrgen &amp;amp;amp; &amp;lt;Co&amp;gt;"
                       "&amp;#9;tab</user_name>\n"));
    EXPECT_NE(std::string::npos,
              xml.find("<project_preferences>\n<colour>blue</colour>\n"
                       "  <size units=\"px\">12</size>\n</project_preferences>\n"));
    // The "<" right after the number makes sure it is written in short form, not as
    // 0.10000000000000001.
    EXPECT_NE(std::string::npos, xml.find("<user_expavg_credit>0.1<"));
    // The last end tag must also be the last thing in the file: its position plus its length
    // equals the total size.
    size_t end = xml.rfind("</app_init_data>\n");
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(xml.size(), end + strlen("</app_init_data>\n"));

    // Preferences set by other means than the reader still come back whole.
    free(a.project_preferences);
    a.project_preferences = strdup("<x>1</x>");
    APP_INIT_DATA b;
    ASSERT_EQ(0, read(written(a), b).retval);
    ASSERT_NE(nullptr, b.project_preferences);
    EXPECT_STREQ("<project_preferences>\n<x>1</x>\n</project_preferences>\n",
                 b.project_preferences);
}

// The file is the same text, and reads back the same values, whatever the
// locale of the process that writes or reads it.
TEST_F(InitDataFile, SameTextAndValuesUnderADecimalCommaLocale) {
    APP_INIT_DATA a;
    populate(a);
    // populate sets 120 here, which prints without a decimal separator; 12.5 makes the locale
    // matter for this field too.
    a.checkpoint_period = 12.5;
    a.host_info.coprocs.coprocs[1].req_secs = 0.5;
    // The reference text must be produced before the locale object exists, so that it comes from
    // the locale the process started with.
    std::string c_text = written(a);
    DecimalCommaLocale comma;
    SKIP_WITHOUT_DECIMAL_COMMA(comma);
    // Writing under the comma locale must still give "33.125" and not "33,125".
    ASSERT_EQ(c_text, written(a));
    EXPECT_NE(std::string::npos, c_text.find("<wu_cpu_time>33.125</wu_cpu_time>\n"));
    EXPECT_NE(std::string::npos, c_text.find("<start_hour>8.00</start_hour>"));

    APP_INIT_DATA b;
    // The dangerous direction is a number parser that follows the locale: it would stop at the
    // point and read 33.125 as 33. The fractional values below would expose that.
    ReadResult r = read(c_text, b);
    ASSERT_EQ(0, r.retval) << r.err;
    EXPECT_EQ(12.5, b.checkpoint_period);
    EXPECT_EQ(33.125, b.wu_cpu_time);
    EXPECT_EQ(0.2, b.fraction_done_start);
    EXPECT_EQ(0.8, b.fraction_done_end);
    EXPECT_EQ(0.1, b.user_expavg_credit);
    EXPECT_EQ(1e10 / 3, b.host_total_credit);
    EXPECT_EQ(0.25, b.global_preferences.ram_max_used_busy_frac);
    EXPECT_EQ(8, b.global_preferences.cpu_times.week.days[2].start_hour);
    EXPECT_EQ(5e12, b.host_info.coprocs.coprocs[1].peak_flops);
    EXPECT_EQ(c_text, written(b));
}

}  // namespace
