// The job runner's informational options: --help, -h and --version as its first argument print
// to standard output and end the program with 0 before it touches anything in the working
// directory (no lock, no stderr.txt, no job file read). Any other command line is left alone.
#ifndef NUVIX_WRAPPER_USAGE_H
#define NUVIX_WRAPPER_USAGE_H

// The job runner's own version, shown in the start-up line "wrapper (7.5.26012): starting",
// which the client side may read: it follows the platform's protocol, not the package.
const int JOB_RUNNER_MAJOR = 7;
const int JOB_RUNNER_MINOR = 5;
const int JOB_RUNNER_RELEASE = 26012;

// True when argv asked for usage or the version and the text was printed: main returns 0.
bool print_usage_or_version(int argc, char** argv);

#endif
