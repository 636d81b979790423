// APP_INIT_DATA: everything the client tells the application in
// "init_data.xml" (who and where the job runs for, its limits, the channel
// key, progress range, assigned device, and the embedded preferences, host
// and proxy records), with its reader and a writer of the same format.
// The application only reads the file; the writer serves tools and tests.
// The record carries the volunteer's authenticator: never print it.
#ifndef NUVIX_INIT_DATA_H
#define NUVIX_INIT_DATA_H

#include <stdio.h>

#include "host_info.h"
#include "prefs.h"
#include "proxy_info.h"

#define INIT_DATA_FILE "init_data.xml"

struct APP_INIT_DATA {
    int major_version;          // version of the file's writer
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];         // carried, not used
    char acct_mgr_url[256];     // carried, not used
    // Raw XML "<project_preferences>\n...</project_preferences>\n", owned
    // (malloc/free), or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];      // substituted for $PROJECT_DIR
    char nuvix_dir[256];        // the client's data directory
    char wu_name[256];
    char result_name[256];
    char authenticator[256];    // account credential: never printed
    int slot;
    int client_pid;             // 0 when not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;   // elapsed seconds of earlier runs
    bool using_sandbox;             // carried, not used
    bool vm_extensions_disabled;    // carried, not used
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;     // range of overall progress of this run
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;             // -1: none; substituted for $GPU_DEVICE_NUM
    int gpu_opencl_dev_index;       // -1: none
    double gpu_usage;
    double ncpus;
    bool vbox_window;               // carried, not used
    double checkpoint_period;       // minimum seconds between checkpoints
    int shm_key;                    // -1: the memory-mapped channel file
    double wu_cpu_time;             // CPU seconds of earlier runs

    APP_INIT_DATA();
    ~APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    void copy(const APP_INIT_DATA& other);
    // Does not free project_preferences; sets it to null.
    void clear();
};

// The caller opens and closes the file. 0, ERR_XML_SYNTAX, or what the
// project-preferences copy or the preferences reader returned.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes every element, so that parse_init_data_file reads back an equal
// record. The file then holds the authenticator and proxy passwords: the
// caller should create it readable by its owner only.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif
