// Client emulator: plays the client's side of one slot for tests and tools.
// It lays out a slot directory (init_data.xml and the 8192-byte channel file
// "nuvix_mmap_file"), writes heartbeats and control requests, takes the
// status, trickle and graphics messages the application sends, and starts and
// reaps a program in the slot. It never links the application runtime.
#ifndef CLIENT_EMULATOR_H
#define CLIENT_EMULATOR_H

#include <pthread.h>

#include <string>
#include <vector>

#include "channel.h"
#include "init_data.h"

// Which application-to-client channel a collected message came from.
enum EMULATED_OUT_CHANNEL { EMU_STATUS = 0, EMU_TRICKLE = 1, EMU_GRAPHICS = 2 };

// One message taken from an outgoing channel, with the time it was taken.
struct EMULATED_MSG {
    int channel;       // EMULATED_OUT_CHANNEL
    double time;       // dtime() when taken
    std::string text;
};

class CLIENT_EMULATOR {
public:
    // Written into init_data.xml by write_init_data(); set fields before the
    // call. create() sets shm_key -1 (the channel file), checkpoint_period
    // 300, fraction_done_end 1 and client_pid 0 (heartbeats are watched).
    APP_INIT_DATA aid;

    CLIENT_EMULATOR();
    // Stops the pump, SIGKILLs and reaps every program still running that it
    // started, unmaps the channels and removes a directory it made itself.
    ~CLIENT_EMULATOR();
    CLIENT_EMULATOR(const CLIENT_EMULATOR&) = delete;
    CLIENT_EMULATOR& operator=(const CLIENT_EMULATOR&) = delete;

    // Use dir (it must exist; kept at the end) or, when dir is empty, a fresh
    // directory under $TMPDIR (removed at the end). Creates the channel file
    // zero-filled and maps it. 0 or a negative ERR_* code.
    int create(const std::string& dir = "");
    // Writes aid into the slot's init_data.xml. 0 or a negative ERR_* code.
    int write_init_data();

    const std::string& slot_dir() const { return dir; }
    // slot_dir() + "/" + name
    std::string path(const std::string& name) const;
    CHANNEL_SET* channels() { return block; }

    // ---- manual channel use (nothing else may write these meanwhile) ----
    // False when the previous message has not been taken yet.
    bool send_control(const char* text);   // "<suspend/>", "<resume/>", "<quit/>", "<abort/>" ...
    bool send_heartbeat(const char* text = "<heartbeat/>");
    bool send_trickle_in(const char* text); // "<have_trickle_down/>", "<upload_file_status/>"
    // Waits (polling) until the channel is free and sends; false at the deadline.
    bool send_control_wait(const char* text, double deadline_seconds);
    // Takes the pending message of one outgoing channel; false when empty.
    bool take(int channel, std::string& text);

    // ---- the pump: a thread acting as a live client ----
    // Every period seconds it sends "<heartbeat/>" (when heartbeats are on
    // and heartbeat_in is free) and, every 50 ms, takes and records all
    // outgoing messages. Calling start twice does nothing. Fork children
    // that do not exec before starting it: the pump may hold locks
    // (allocator, log) at the moment of a fork. start_program is safe.
    int start_pump(double heartbeat_period = 1.0);
    void stop_pump();
    // With the pump stopped: records what is still waiting in the outgoing
    // channels, as a client reads them once more when the program has ended.
    void take_pending();
    // Pausing heartbeats emulates a hung client; the messages keep flowing.
    void set_heartbeats(bool on);
    // Stop taking outgoing messages (a client that stops reading) or resume.
    void set_reading(bool on);
    // Copies of what the pump has recorded so far (oldest first).
    std::vector<EMULATED_MSG> messages();
    std::vector<std::string> messages_of(int channel);
    // Waits until a recorded message of that channel contains needle; copies
    // it to out when given. False at the deadline.
    bool wait_message(int channel, const char* needle, double deadline_seconds,
                      std::string* out = nullptr);
    void clear_messages();

    // ---- the application process ----
    // Forks and execs argv (argv[0] a path; no shell, no PATH search) with
    // the slot as working directory; stdout and stderr are inherited unless
    // stdout_file names a file to create in the slot. 0 and the pid, or
    // ERR_FORK_FAILED / ERR_EXEC_FAILED (reported back before it returns).
    // A relative argv[0] is taken from the slot directory.
    int start_program(const std::vector<std::string>& argv, int& pid,
                      const char* stdout_file = nullptr);
    // Waits for that program; 0 with the raw wait status, or ERR_TIMEOUT
    // when it is still running at the deadline (it is left running).
    int wait_program(int pid, double deadline_seconds, int& wait_status);
    // Sends sig to the program if it has not been reaped yet.
    void signal_program(int pid, int sig);

private:
    std::string dir;
    bool own_dir;
    CHANNEL_SET* block;
    std::vector<int> children;   // started, not yet reaped
    pthread_t pump_thread;
    bool pump_running;
    volatile bool pump_stop;
    volatile bool heartbeats_on;
    volatile bool reading_on;
    double heartbeat_period;
    pthread_mutex_t lock;        // guards log
    std::vector<EMULATED_MSG> log;

    static void* pump_main(void* arg);
    void pump_once(double& next_heartbeat);
    void take_outgoing(double now);
};

#endif
