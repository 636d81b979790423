/*
 * Matches the first argument against three fixed strings and prints through stdio, keeping no
 * state; ending the program is left to main.
 */
#include "usage.h"

#include <stdio.h>
#include <string.h>

#include "crash_report.h"
#include "nuvix_version.h"

static const char USAGE[] =
    "usage: nuvix-wrapper [--nthreads N] [--device N] [--trickle SECONDS] [ARGS...]\n"
    "       nuvix-wrapper --help | -h | --version\n"
    "\n"
    "Runs the tasks and daemons of job.xml in the current directory, a client's slot, and\n"
    "speaks the client's application protocol for them. It is started by the client; to try a\n"
    "job on your own machine use nuvix-slot run JOB_FOLDER.\n"
    "\n"
    "  --nthreads N        the value of $NTHREADS in job.xml (default 1)\n"
    "  --device N          the GPU device for $GPU_DEVICE_NUM when init_data.xml gives none\n"
    "  --trickle SECONDS   send a trickle-up message with the running time at this period\n"
    "  ARGS                appended to the command line of tasks with <append_cmdline_args/>\n"
    "\n"
    "See nuvix-wrapper(1) and /usr/share/doc/nuvix.\n";

// Only argv[1] counts: with "--nthreads 4 --help" this returns false and a normal run starts.
bool print_usage_or_version(int argc, char** argv) {
    // With argc 1, argv[1] is the null terminator, which strcmp must not be given.
    if (argc < 2) return false;
    const char* option = argv[1];
    if (!strcmp(option, "--help") || !strcmp(option, "-h")) {
        fputs(USAGE, stdout);
    } else if (!strcmp(option, "--version")) {
        printf("nuvix-wrapper %s\njob runner %d.%d.%d, runtime library %s\n", NUVIX_VERSION,
               JOB_RUNNER_MAJOR, JOB_RUNNER_MINOR, JOB_RUNNER_RELEASE, NUVIX_LIBRARY_VERSION);
    } else {
        // Nothing has been printed here, so main carries on with the untouched arguments.
        return false;
    }
    // Standard output to a pipe or file is block-buffered; this hands the text over before
    // returning.
    fflush(stdout);
    return true;
}
