// Relaying the client's requests to the running task, once a second from the loop: suspend
// and resume stop and continue it; quit, abort and the client's loss end the job runner with
// status 0 (task and daemons ended first, no finish marker). Each request acted on is one line
// in the log.
#ifndef NUVIX_CLIENT_REQUESTS_H
#define NUVIX_CLIENT_REQUESTS_H

#include "job_file.h"

void poll_nuvix_messages(TASK& task);

#endif
