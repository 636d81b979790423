// Crash-report kit: captures the state of the current process (the crashed
// thread's registers, from the fatal signal's context when one was recorded, and
// the images loaded into the process) and prints its parts to a stream.
// Used by the crash report only; every operation is async-signal-safe (fixed
// storage, raw reads and writes), and a report is never released (the process
// ends right after).
#ifndef NUVIX_CRASH_REPORT_KIT_H
#define NUVIX_CRASH_REPORT_KIT_H

struct QCR_REPORT;
typedef QCR_REPORT* QCRRef;

// Records the signal context (a ucontext_t*) of the fatal signal being handled,
// so the report shows the registers at the fault rather than in the handler.
void QCRSetSignalContext(int signum, const void* ucontext);

QCRRef QCRCreateFromSelf();
// Both print to the descriptor fd.
void QCRPrintThreadState(QCRRef report, int fd);
void QCRPrintImages(QCRRef report, int fd);

#endif
