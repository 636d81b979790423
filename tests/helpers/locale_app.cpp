// An application that runs under a decimal-comma locale, set before the
// runtime starts, as a program written for its user's language would.
// Usage: helper_locale_app [--auto-status]
// Once its first checkpoint is due (checkpoint_period of init_data.xml) and
// a heartbeat has given a working-set size, it reports numbers the client
// must read back: by nuvix_report_app_status_aux (the CPU time including
// wu_cpu_time, checkpoint_period, fraction 0.25, the wss as bytes sent), or
// with --auto-status through the timer thread's status (fraction 0.25 of the
// init data's range, the wss and 1.5 as the byte counts). Exits 0 on the
// client's quit request, 77 when the locale does not exist here, 3 when no
// checkpoint came due in 20 s, 5 when no wss came, 6 when no quit came.
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "init_data.h"
#include "nuvix_api.h"
#include "str_util.h"

// Polls until cond holds; false after `seconds`.
template <typename COND>
static bool wait_for(COND cond, double seconds) {
    double end = dtime() + seconds;
    while (!cond()) {
        if (dtime() > end) return false;
        nuvix_sleep(0.05);
    }
    return true;
}

static NUVIX_STATUS status() {
    NUVIX_STATUS st;
    nuvix_get_status(&st);
    return st;
}

int main(int argc, char** argv) {
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
        fputs("the locale de_DE.UTF-8 is not available\n", stderr);
        return 77;
    }
    bool auto_status = argc > 1 && !strcmp(argv[1], "--auto-status");
    NUVIX_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    o.auto_status_msgs = auto_status ? 1 : 0;
    if (nuvix_init_options(&o)) return 4;
    APP_INIT_DATA aid;
    nuvix_get_init_data(aid);
    nuvix_fraction_done(0.25);

    if (!wait_for([] { return nuvix_time_to_checkpoint() != 0; }, 20)) return 3;
    nuvix_checkpoint_completed();
    if (!wait_for([] { return status().wss != 0; }, 20)) return 5;
    double wss = status().wss;

    if (auto_status) nuvix_network_usage(wss, 1.5);
    bool quit = wait_for([&] {
        if (!auto_status) {
            double cpu = 0;
            nuvix_wu_cpu_time(cpu);
            nuvix_report_app_status_aux(cpu, aid.checkpoint_period, 0.25, 0, wss, 0);
        }
        return status().quit_requested != 0;
    }, 20);
    nuvix_exit(quit ? 0 : 6);
}
