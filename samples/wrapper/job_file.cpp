// Reading job.xml into tasks, daemons and the archive settings, with macro expansion.
#include "job_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "logical_names.h"
#include "miofile.h"
#include "nuvix_api.h"
#include "regexp.h"
#include "xml_parser.h"

std::vector<TASK> tasks;
std::vector<TASK> daemons;
std::vector<std::string> unzip_filenames;
std::string zip_filename;
std::vector<tag_regexp*> zip_patterns;
int nthreads = 1;
int gpu_device_num = -1;
APP_INIT_DATA aid;

// Replaces every name by value; returns false when the result had to be cut to the buffer.
static bool replace_all_bounded(char* text, const char* name, const char* value) {
    size_t name_len = strlen(name);
    if (name_len == 0) return true;
    const size_t cap = JOB_TEXT_BUF_SIZE - 1;
    size_t value_len = strlen(value);
    char* p = strstr(text, name);
    while (p) {
        std::string rest(p + name_len);
        size_t at = (size_t)(p - text);
        size_t value_copy = value_len < cap - at ? value_len : cap - at;
        memcpy(p, value, value_copy);
        size_t pos = at + value_copy;
        size_t rest_copy = rest.size() < cap - pos ? rest.size() : cap - pos;
        memcpy(text + pos, rest.data(), rest_copy);
        text[pos + rest_copy] = 0;
        if (value_copy < value_len || rest_copy < rest.size()) return false;
        p = strstr(text + pos, name);
    }
    return true;
}

void str_replace_all(char* text, const char* name, const char* value) {
    replace_all_bounded(text, name, value);
}

void macro_substitute(char* text) {
    char prefix[256];
    char number[32];
    bool fits = replace_all_bounded(text, "$PROJECT_DIR", aid.project_dir[0] ? aid.project_dir : ".");
    snprintf(number, sizeof(number), "%d", nthreads);
    fits = replace_all_bounded(text, "$NTHREADS", number) && fits;
    if (aid.gpu_device_num >= 0) gpu_device_num = aid.gpu_device_num;
    if (gpu_device_num >= 0) {
        snprintf(number, sizeof(number), "%d", gpu_device_num);
        fits = replace_all_bounded(text, "$GPU_DEVICE_NUM", number) && fits;
    }
    if (!fits) {
        fprintf(stderr, "%s macro expansion cut to %d characters: %s\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), JOB_TEXT_BUF_SIZE - 1, text);
    }
}

// Reads a macro-expanded element into out; false when the token is not that element.
static bool parse_expanded(XML_PARSER& xp, const char* name, std::string& out) {
    char buf[JOB_TEXT_BUF_SIZE];
    if (!xp.parse_str(name, buf, sizeof(buf))) return false;
    macro_substitute(buf);
    out = buf;
    return true;
}

int TASK::parse(XML_PARSER& xp) {
    char prefix[256];
    std::string text;
    weight = 1.0;
    current_cpu_time = 0;
    final_cpu_time = 0;
    stat_first = true;
    pid = 0;
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    time_limit = 0;
    priority = 1;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "%s TASK::parse(): unexpected text %s\n",
                    nuvix_msg_prefix(prefix, sizeof(prefix)), xp.token);
            continue;
        }
        if (xp.match_tag("/task")) return 0;
        if (xp.parse_string("application", application)) continue;
        if (parse_expanded(xp, "exec_dir", exec_dir)) continue;
        if (parse_expanded(xp, "setenv", text)) {
            setenv_entries.push_back(text);
            continue;
        }
        if (xp.parse_string("stdin_filename", stdin_filename)) continue;
        if (xp.parse_string("stdout_filename", stdout_filename)) continue;
        if (xp.parse_string("stderr_filename", stderr_filename)) continue;
        if (parse_expanded(xp, "command_line", command_line)) continue;
        if (xp.parse_string("checkpoint_filename", checkpoint_filename)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_double("weight", weight)) continue;
        if (xp.parse_bool("daemon", daemon)) continue;
        if (xp.parse_bool("multi_process", multi_process)) continue;
        if (xp.parse_bool("append_cmdline_args", append_cmdline_args)) continue;
        if (xp.parse_double("time_limit", time_limit)) continue;
        if (xp.parse_int("priority", priority)) continue;
    }
    return ERR_XML_SYNTAX;
}

int parse_unzip_input(XML_PARSER& xp) {
    char prefix[256];
    std::string name;
    while (!xp.get_tag()) {
        if (xp.token_is_tag && xp.match_tag("/unzip_input")) return 0;
        if (xp.token_is_tag && xp.parse_string("zipfilename", name)) {
            unzip_filenames.push_back(name);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), xp.token);
    }
    return ERR_XML_SYNTAX;
}

int parse_zip_output(XML_PARSER& xp) {
    char prefix[256];
    char pattern[256];
    while (!xp.get_tag()) {
        if (xp.token_is_tag && xp.match_tag("/zip_output")) return 0;
        if (xp.token_is_tag && xp.parse_string("zipfilename", zip_filename)) continue;
        if (xp.token_is_tag && xp.parse_str("filename", pattern, sizeof(pattern))) {
            tag_regexp* compiled = nullptr;
            int retval = re_comp_w(&compiled, pattern);
            if (retval) {
                fprintf(stderr, "re_comp_w() failed: %d\n", retval);
                exit(1);
            }
            zip_patterns.push_back(compiled);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), xp.token);
    }
    return ERR_XML_SYNTAX;
}

int parse_job_desc(FILE* f) {
    char prefix[256];
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_desc")) return ERR_XML_SYNTAX;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "%s unexpected text in job.xml: %s\n",
                    nuvix_msg_prefix(prefix, sizeof(prefix)), xp.token);
            continue;
        }
        if (xp.match_tag("/job_desc")) return 0;
        if (xp.match_tag("task")) {
            TASK task = TASK();
            if (task.parse(xp) == 0) {
                if (task.daemon) {
                    daemons.push_back(task);
                } else {
                    tasks.push_back(task);
                }
            }
            continue;
        }
        if (xp.match_tag("unzip_input")) {
            parse_unzip_input(xp);
            continue;
        }
        if (xp.match_tag("zip_output")) {
            parse_zip_output(xp);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), xp.token);
    }
    return ERR_XML_SYNTAX;
}

int parse_job_file() {
    char prefix[256];
    char path[1024];
    FILE* f = nuvix_fopen_resolved("job.xml", path, sizeof(path));
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), path);
        return ERR_FOPEN_FAILED;
    }
    int retval = parse_job_desc(f);
    fclose(f);
    return retval;
}

void clear_job_description() {
    tasks.clear();
    daemons.clear();
    unzip_filenames.clear();
    zip_filename.clear();
    for (tag_regexp* compiled : zip_patterns) re_free(compiled);
    zip_patterns.clear();
}
