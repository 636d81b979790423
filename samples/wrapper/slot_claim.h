// The claim of the slot's processes, which keeps a restarted job runner from starting anything
// while the processes of an earlier one in the same slot are still being ended. It is an
// exclusive lock on the file "nuvix_slot_claim" in the slot (mode 0600), taken through one
// open file that this process and every keeper it starts keep open: the lock lasts until the
// last of them has ended, however they ended, and only a process that can reach the slot can
// take it. The job runner removes the file at its end when nothing of the job is left.
#ifndef NUVIX_SLOT_CLAIM_H
#define NUVIX_SLOT_CLAIM_H

#include <string>

// The file in the slot directory that carries the claim.
extern const char SLOT_CLAIM_FILE[];

// Claims the processes of the slot in the working directory, waiting up to max_wait_seconds
// while another holds the claim. 0 (also when the slot allows no claim file: a read-only slot
// runs as it always did), or ERR_ALREADY_RUNNING when the claim stayed held.
int claim_slot_processes(double max_wait_seconds);
// The claim's descriptor, which keepers keep open; -1 when there is none.
int slot_claim_fd();

// Who holds the claim, for the message of a start that did not get it: the process's id and
// name from the kernel's lock table, and whether it belongs to a job runner (this program or
// a keeper; a holder that has ended counts so, its keepers then hold the lock). False when no
// holder is listed.
bool slot_claim_holder(int& pid, std::string& name, bool& job_runner);

#endif
