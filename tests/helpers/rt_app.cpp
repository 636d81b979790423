// A minimal application on the runtime, for tests that need a real program
// in a slot. Usage: helper_rt_app [--direct] [--auto-status] ACTION [ARG]
//   hold SECONDS   initialise, write "started", idle, then finish(0)
//   finish STATUS  initialise, write "started", finish(STATUS)
//   watch          initialise, write "started"; exit 0 once client_gone is
//                  set (writes "client_gone"), 3 after 60 s
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nuvix_api.h"
#include "str_util.h"

static void touch(const char* name) {
    FILE* f = fopen(name, "w");
    if (f) fclose(f);
}

int main(int argc, char** argv) {
    NUVIX_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    int i = 1;
    for (; i < argc && !strncmp(argv[i], "--", 2); i++) {
        if (!strcmp(argv[i], "--direct")) o.direct_control = 1;
        if (!strcmp(argv[i], "--auto-status")) o.auto_status_msgs = 1;
    }
    if (i >= argc) return 2;
    const char* action = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "0";

    if (nuvix_init_options(&o)) return 4;
    touch("started");
    if (!strcmp(action, "hold")) {
        nuvix_sleep(atof(arg));
        nuvix_finish(0);
    }
    if (!strcmp(action, "finish")) nuvix_finish(atoi(arg));
    if (!strcmp(action, "watch")) {
        double end = dtime() + 60;
        while (dtime() < end) {
            NUVIX_STATUS st;
            nuvix_get_status(&st);
            if (st.client_gone) {
                touch("client_gone");
                return 0;
            }
            nuvix_sleep(0.1);
        }
        return 3;
    }
    return 2;
}
