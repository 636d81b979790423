// Trickle-up and trickle-down messages, upload requests and statuses, the
// graphics and remote-desktop addresses, and the network request. The
// application writes files into the slot; the timer thread announces them on
// the channels and retries an announcement until the client has room.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "c_numbers.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "logical_names.h"
#include "runtime_internal.h"
#include "str_util.h"

using namespace nuvix_rt;

namespace {

const char* const UPLOAD_STATUS_PREFIX = "nuvix_ufs_";
// Must equal the length of the prefix, since it serves both to compare names and to cut the prefix
// off.
const size_t UPLOAD_STATUS_PREFIX_LEN = 10;

// Reads one "nuvix_ufs_" file and records its status.
void read_upload_status_file(const char* dir, const char* name) {
    char buf[256];
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE* f = nuvix_fopen(path, "r");
    if (!f) {
        fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                nuvix_msg_prefix(buf, sizeof(buf)), name);
        return;
    }
    // Only the first line of the file is looked at, so the status tag has to be on it, within the
    // first 255 characters.
    char line[256];
    bool got_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    bool parsed = false;
    long value = 0;
    if (got_line) {
        const char* p = strstr(line, "<status>");
        if (p) {
            p += strlen("<status>");
            char* end = nullptr;
            errno = 0;
            value = c_strtol(p, &end, 0);
            // A status that does not fit an int would wrap, possibly to 0.
            parsed = errno == 0 && end != p && value >= INT_MIN && value <= INT_MAX;
        }
    }
    // A file with no line, no tag or no usable number is logged and records nothing, so it adds no
    // entry for nuvix_upload_status to find.
    if (!parsed) {
        fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                nuvix_msg_prefix(buf, sizeof(buf)), got_line ? line : name);
        return;
    }
    UPLOAD_FILE_STATUS st;
    // The entry is keyed by the name without its prefix: "nuvix_ufs_out1" is stored as "out1", the
    // form nuvix_upload_status compares with.
    st.name = name + UPLOAD_STATUS_PREFIX_LEN;
    st.status = (int)value;
    // The file has been read and parsed by now, so the lock covers only the append and a worker
    // asking for a status waits briefly. The plain lock is enough here because the timer thread
    // keeps SIGALRM blocked.
    pthread_mutex_lock(&mutex);
    upload_file_status.push_back(st);
    pthread_mutex_unlock(&mutex);
}

void handle_upload_file_status() {
    char dir[1024];
    relative_to_absolute("", dir);
    DirScanner scanner(dir);
    std::string name;
    while (scanner.scan(name)) {
        // The buffer fits the longest Linux file name, 255 bytes, and its terminator.
        char cut[256];
        nuvix_strlcpy(cut, name.c_str(), sizeof(cut));
        if (strncmp(cut, UPLOAD_STATUS_PREFIX, UPLOAD_STATUS_PREFIX_LEN)) continue;
        read_upload_status_file(dir, cut);
    }
}

}  // namespace

// Needs app_client_shm to be set, which the timer loop checks before the call. One message may
// carry both tags, so they are tested independently.
void nuvix_rt::handle_trickle_down_msg() {
    char msg[MSG_BUF_SIZE];
    if (!app_client_shm->block->trickle_in.get_msg(msg)) return;
    nuvix_info("Received Trickle Down Message");
    // Only a flag is raised here; the application finds the file itself in
    // nuvix_receive_trickle_down.
    if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

// Both kinds of news share one message. The flags are cleared only once send_msg accepts it, so a
// refused announcement is built again on the next one-second pass.
void nuvix_rt::send_trickle_announcement() {
    if (!(have_new_trickle_up || have_new_upload_file) || standalone || !app_client_shm) return;
    char msg[MSG_BUF_SIZE];
    msg[0] = 0;
    if (have_new_trickle_up) nuvix_strlcat(msg, "<have_new_trickle_up/>\n", sizeof(msg));
    if (have_new_upload_file) nuvix_strlcat(msg, "<have_new_upload_file/>\n", sizeof(msg));
    nuvix_info("Sending Trickle Up Message");
    if (app_client_shm->block->trickle_out.send_msg(msg)) {
        have_new_trickle_up = false;
        have_new_upload_file = false;
    }
}

void nuvix_rt::send_graphics_msgs() {
    if (!app_client_shm) return;
    MSG_CHANNEL& ch = app_client_shm->block->graphics_out;
    char msg[MSG_BUF_SIZE];
    // Testing for room first leaves the flag set while the channel is occupied, so the address
    // waits for a later pass. The two addresses share the channel: if the first message fills it,
    // the second stays pending.
    if (send_web_graphics_url && !ch.full) {
        // Pairs with the release fence in nuvix_web_graphics_url: once the flag is seen set, the
        // text copied before it is visible too.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        snprintf(msg, sizeof(msg), "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        ch.send_msg(msg);
        send_web_graphics_url = false;
    }
    if (send_remote_desktop_addr && !ch.full) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        snprintf(msg, sizeof(msg), "<remote_desktop_addr>%s</remote_desktop_addr>",
                 remote_desktop_addr);
        ch.send_msg(msg);
        send_remote_desktop_addr = false;
    }
}

int nuvix_send_trickle_up(const char* variety, const char* text) {
    FILE* f = nuvix_fopen("trickle_up.xml", "wb");
    if (!f) return ERR_FOPEN_FAILED;
    fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
    size_t n = text ? strlen(text) : 0;
    if (n) {
        size_t written = fwrite(text, 1, n, f);
        // Buffered data may reach the disk only at the close, so its result counts as much as that
        // of fwrite. On failure the function returns before the flag is set and nothing is
        // announced.
        int close_failed = fclose(f);
        if (written != n || close_failed) return ERR_WRITE_FAILED;
    } else {
        fclose(f);
    }
    have_new_trickle_up = true;
    return 0;
}

// Returns 1 with a file name, or 0 when there is none. The first call also lets the timer thread
// start reading the trickle-down channel. A found file leaves have_trickle_down set, so the same
// file can be reported again while it exists; only a scan without a match clears the flag and
// spares later calls the directory scan.
int nuvix_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    if (!have_trickle_down) return 0;
    DirScanner scanner(".");
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") != std::string::npos) {
            // With a length of zero or less the buffer is untouched, yet the return value still
            // tells that a file exists.
            if (len > 0) nuvix_strlcpy(buf, name.c_str(), len);
            return 1;
        }
    }
    have_trickle_down = false;
    return 0;
}

// The request is an empty marker file: for "out1" it creates "nuvix_ufr_out1". A name that cannot
// be resolved is refused before any marker is made.
int nuvix_upload_file(std::string& name) {
    std::string physical;
    int retval = nuvix_resolve_filename_s(name.c_str(), physical);
    if (retval) return retval;
    char path[1024];
    snprintf(path, sizeof(path), "%s%s", "nuvix_ufr_", name.c_str());
    FILE* f = nuvix_fopen(path, "w");
    if (!f) return ERR_FOPEN_FAILED;
    have_new_upload_file = true;
    // The upload's status comes back over the trickle-down channel, which the timer thread reads
    // only while this is set.
    handle_trickle_downs = true;
    fclose(f);
    return 0;
}

// Gives ERR_NOT_FOUND until a status for this name has been recorded, then the recorded number
// itself.
int nuvix_upload_status(std::string& name) {
    int result = ERR_NOT_FOUND;
    sigset_t saved;
    worker_lock_mutex(saved);
    for (const UPLOAD_FILE_STATUS& st : upload_file_status) {
        if (st.name == name) {
            result = st.status;
            break;
        }
    }
    worker_unlock_mutex(saved);
    return result;
}

void nuvix_web_graphics_url(const char* url) {
    if (standalone) return;
    // The text is copied before the fence and the flag is set after it, so the timer thread does
    // not take the flag for a text still unseen.
    nuvix_strlcpy(web_graphics_url, url, sizeof(web_graphics_url));
    __atomic_thread_fence(__ATOMIC_RELEASE);
    send_web_graphics_url = true;
}

void nuvix_remote_desktop_addr(const char* addr) {
    if (standalone) return;
    nuvix_strlcpy(remote_desktop_addr, addr, sizeof(remote_desktop_addr));
    __atomic_thread_fence(__ATOMIC_RELEASE);
    send_remote_desktop_addr = true;
}

// Access counts as granted at once: nuvix_network_poll returns 1 from here on, while want_network
// adds the request to the progress messages.
void nuvix_need_network() {
    want_network = true;
    have_network = true;
}

int nuvix_network_poll() {
    return have_network ? 1 : 0;
}

void nuvix_network_done() {
    // Withdraws the request only; have_network keeps its value.
    want_network = false;
}

// The figures replace the previous ones, so the caller passes running totals. A zero is left out
// of the progress message.
void nuvix_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}
