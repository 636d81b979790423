// APP_INIT_DATA: construction, copying, and reading and writing
// init_data.xml.
#include "init_data.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "c_numbers.h"
#include "error_numbers.h"
#include "str_util.h"
#include "xml_util.h"

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    // The table's values rather than zeros: a zero gpu_device_num would
    // claim GPU 0 for a record that was never read.
    clear();
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other)
    : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    copy(other);
    return *this;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    if (this == &a) return;
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    safe_strcpy(app_name, a.app_name);
    safe_strcpy(symstore, a.symstore);
    safe_strcpy(acct_mgr_url, a.acct_mgr_url);
    free(project_preferences);
    // strdup failing leaves the copy without preferences rather than
    // sharing the other record's text.
    project_preferences =
        a.project_preferences ? strdup(a.project_preferences) : nullptr;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    safe_strcpy(user_name, a.user_name);
    safe_strcpy(team_name, a.team_name);
    safe_strcpy(project_dir, a.project_dir);
    safe_strcpy(nuvix_dir, a.nuvix_dir);
    safe_strcpy(wu_name, a.wu_name);
    safe_strcpy(result_name, a.result_name);
    safe_strcpy(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    safe_strcpy(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    nuvix_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// The simple elements, shared by the reader and the writer so that the
// two cannot drift apart.
struct IntElement { const char* name; int APP_INIT_DATA::*field; };
struct RealElement { const char* name; double APP_INIT_DATA::*field; };
struct BoolElement { const char* name; bool APP_INIT_DATA::*field; };
struct TextElement {
    const char* name;
    char* (*field)(APP_INIT_DATA&);
    int size;
    bool double_escaped;    // the reader decodes entities a second time
};

static const IntElement int_elements[] = {
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"app_version", &APP_INIT_DATA::app_version},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"slot", &APP_INIT_DATA::slot},
    {"client_pid", &APP_INIT_DATA::client_pid},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
    {"shm_key", &APP_INIT_DATA::shm_key},
};

static const RealElement real_elements[] = {
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
    {"gpu_usage", &APP_INIT_DATA::gpu_usage},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
};

static const BoolElement bool_elements[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

#define TEXT_FIELD(f, twice)                                              \
    {#f, [](APP_INIT_DATA& a) -> char* { return a.f; },                   \
     (int)sizeof(APP_INIT_DATA::f), twice}

static const TextElement text_elements[] = {
    TEXT_FIELD(app_name, false),
    TEXT_FIELD(symstore, false),
    TEXT_FIELD(acct_mgr_url, false),
    TEXT_FIELD(user_name, true),
    TEXT_FIELD(team_name, true),
    TEXT_FIELD(project_dir, false),
    TEXT_FIELD(nuvix_dir, false),
    TEXT_FIELD(wu_name, false),
    TEXT_FIELD(result_name, false),
    TEXT_FIELD(authenticator, false),
    TEXT_FIELD(gpu_type, false),
};

#undef TEXT_FIELD

// The token names this element: its start tag or its self-closing form.
static bool token_names(const char* token, const char* name) {
    size_t n = strlen(name);
    if (strncmp(token, name, n)) return false;
    return token[n] == 0 || (token[n] == '/' && token[n + 1] == 0);
}

// One simple element whose start tag is the parser's token. false when the
// token is none of them or its text or number could not be read; the caller
// then skips the element whole, so that what did not fit a field (an
// over-long authenticator, say) is swallowed rather than reported as stray
// text. A boolean is never skipped: <name></name> fails having consumed its
// own end tag, and a skip would hunt for that tag through the rest of the
// file. A boolean's unread end tag, on other failures, is passed over as an
// end tag.
static bool parse_simple_element(XML_PARSER& xp, APP_INIT_DATA& aid) {
    const char* token = xp.token;
    for (const TextElement& t : text_elements) {
        if (!token_names(token, t.name)) continue;
        char* field = t.field(aid);
        bool ok = xp.parse_str(t.name, field, t.size);
        field[t.size - 1] = 0;
        if (ok && t.double_escaped) xml_unescape(field);
        return ok;
    }
    for (const IntElement& e : int_elements) {
        if (token_names(token, e.name)) return xp.parse_int(e.name, aid.*e.field);
    }
    for (const RealElement& e : real_elements) {
        if (token_names(token, e.name)) {
            return xp.parse_double(e.name, aid.*e.field);
        }
    }
    for (const BoolElement& e : bool_elements) {
        if (!token_names(token, e.name)) continue;
        xp.parse_bool(e.name, aid.*e.field);
        return true;
    }
    return false;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_SYNTAX;
    }
    free(aid.project_preferences);
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;

    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %.246s\n",
                    xp.token);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // Copied line by line from the file itself: the parser has read
            // nothing past the start tag's '>'.
            char* text = nullptr;
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            free(aid.project_preferences);
            aid.project_preferences = text;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            int retval = aid.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            aid.host_info.parse(xp, false);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            aid.proxy_info.parse(xp);
            continue;
        }
        if (parse_simple_element(xp, aid)) continue;
        xp.skip_unexpected(xp.token, false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_SYNTAX;
}


// The stored text is "<project_preferences>\n" + rest of the start tag's
// line + lines + "</project_preferences>\n". Writing the start tag without
// its newline gives the reader back exactly that.
static void write_project_preferences(MIOFILE& mf, const char* text) {
    static const char start[] = "<project_preferences>\n";
    static const char end[] = "</project_preferences>\n";
    std::string body(text);
    if (body.compare(0, sizeof(start) - 1, start) == 0) {
        body.erase(0, sizeof(start) - 1);
    }
    size_t end_len = sizeof(end) - 1;
    if (body.size() >= end_len &&
        body.compare(body.size() - end_len, end_len, end) == 0) {
        body.erase(body.size() - end_len);
    }
    // The closing tag must start a line of its own to be recognised.
    if (!body.empty() && body.back() != '\n') body += '\n';
    mf.printf("<project_preferences>%s</project_preferences>\n", body.c_str());
}

int write_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    char buf[32];
    mf.printf("<app_init_data>\n");
    for (const IntElement& e : int_elements) {
        mf.printf("<%s>%d</%s>\n", e.name, aid.*e.field, e.name);
    }
    for (const TextElement& t : text_elements) {
        std::string text = xml_escape_text(t.field(aid));
        if (t.double_escaped) text = xml_escape_text(text);
        mf.printf("<%s>%s</%s>\n", t.name, text.c_str(), t.name);
    }
    for (const RealElement& e : real_elements) {
        mf.printf("<%s>%s</%s>\n", e.name, c_real_text(aid.*e.field, buf, sizeof(buf)),
                  e.name);
    }
    for (const BoolElement& e : bool_elements) {
        mf.printf("<%s>%d</%s>\n", e.name, aid.*e.field ? 1 : 0, e.name);
    }
    if (aid.project_preferences) {
        write_project_preferences(mf, aid.project_preferences);
    }
    aid.global_preferences.write(mf, true);
    aid.host_info.write(mf, true, true);
    aid.proxy_info.write(mf);
    mf.printf("</app_init_data>\n");
    return ferror(f) ? ERR_FWRITE_FAILED : 0;
}
