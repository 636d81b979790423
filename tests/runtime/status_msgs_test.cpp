// Status messages (the application's and the timer thread's), heartbeats
// and the per-second timer work: exact texts, a full channel, the share of
// a larger computation, silence while suspended, the timer callback.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

// Index in the shared values array that the parent raises to let a waiting child go on; results
// use indexes 0 to 4, so the signal never overwrites one. Children report progress through stage,
// which the parent polls before it touches a channel, and each early return in a child has its own
// exit code to show which step failed.
const int GO = 8;

// Maps the shared page before a test forks, so that parent and child see the same memory at the
// same address. The googletest framework builds a new fixture for each test, which gives every
// test its own emulator and page.
class RuntimeStatus : public ::testing::Test {
protected:
    CLIENT_EMULATOR emu;
    RT_SHARED* sh = nullptr;
    void SetUp() override { sh = rt_shared_page(); }
    void TearDown() override { munmap(sh, sizeof(RT_SHARED)); }
};

// Element names of a status message, in order.
std::vector<std::string> element_names(const std::string& msg) {
    std::vector<std::string> names;
    size_t p = 0;
    // Picks up opening tags only: "<a>1</a><b>" gives a and b. A '<' without a later '>' ends the
    // scan with the names found so far.
    while ((p = msg.find('<', p)) != std::string::npos) {
        size_t e = msg.find('>', p);
        if (e == std::string::npos) break;
        if (msg[p + 1] != '/') names.push_back(msg.substr(p + 1, e - p - 1));
        // Resuming at the '>' moves the search past this tag; staying at p would find the same '<'
        // forever.
        p = e;
    }
    return names;
}

// Parent and child run in lockstep: the child sends and raises stage, the parent takes the message
// and raises GO. The channel holds one message, so a send that comes before the take must fail.
TEST_F(RuntimeStatus, ApplicationVariantTextsAndFullChannel) {
    // The application's own fraction goes out unscaled.
    rt_make_slot(emu, [](APP_INIT_DATA& a) {
        // A range that would show any scaling: a reported 0.25 would become 0.5 + 0.25 * 0.25 =
        // 0.5625, while the text expected below says 2.5e-01.
        a.fraction_done_start = 0.5;
        a.fraction_done_end = 0.75;
    });
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        s->values[0] = nuvix_report_app_status(1.5, 0.5, 0.25);
        // The parent takes nothing before stage 1, so this call must return ERR_WRITE_FAILED and
        // leave the first message, the one with 1.5, intact.
        s->values[1] = nuvix_report_app_status(2.5, 0.5, 0.3);  // not yet read: dropped
        s->stage = 1;
        while (s->values[GO] < 1) nuvix_sleep(0.01);
        s->values[2] = nuvix_report_app_status_aux(3, 2, 0.5, 77, 10, 20.5);
        s->stage = 2;
        while (s->values[GO] < 2) nuvix_sleep(0.01);
        // A zero pid and zero bytes sent leave their elements out altogether, as the expected text
        // in last shows; only the 7 bytes received remain.
        s->values[3] = nuvix_report_app_status_aux(3, 2, 0.5, 0, 0, 7);
        s->stage = 3;
        while (s->values[GO] < 3) nuvix_sleep(0.01);
        // An unchanged report is still sent rather than suppressed as a duplicate, so the parent
        // must find the same text a second time.
        s->values[4] = nuvix_report_app_status_aux(3, 2, 0.5, 0, 0, 7);  // the same again
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    std::string msg;
    ASSERT_TRUE(emu.take(EMU_STATUS, msg));
    EXPECT_EQ(msg,
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // Raised only after the take has emptied the channel; the other way round, the child's next
    // report could meet a full channel and fail.
    sh->values[GO] = 1;
    ASSERT_TRUE(wait_until([&] { return sh->stage == 2; }, 10));
    ASSERT_TRUE(emu.take(EMU_STATUS, msg));
    EXPECT_EQ(msg,
              "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>77</other_pid>\n"
              "<bytes_sent>10.000000</bytes_sent>\n"
              "<bytes_received>20.500000</bytes_received>\n");
    sh->values[GO] = 2;
    const char* last =
        "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n"
        "<bytes_received>7.000000</bytes_received>\n";
    ASSERT_TRUE(wait_until([&] { return sh->stage == 3; }, 10));
    ASSERT_TRUE(emu.take(EMU_STATUS, msg));
    EXPECT_EQ(msg, last);
    sh->values[GO] = 3;
    // The fourth report has no stage of its own, so the child's exit marks it as sent. The message
    // stays in the channel after the child is gone and is taken next.
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
    ASSERT_TRUE(emu.take(EMU_STATUS, msg));
    EXPECT_EQ(msg, last);
    EXPECT_EQ(sh->values[0], 0);
    EXPECT_EQ(sh->values[1], ERR_WRITE_FAILED);
    EXPECT_EQ(sh->values[2], 0);
    EXPECT_EQ(sh->values[3], 0);
    EXPECT_EQ(sh->values[4], 0);
}

TEST_F(RuntimeStatus, StandaloneReportsSucceedSilently) {
    ASSERT_EQ(emu.create(), 0);  // no init_data.xml
    int code = rt_run_in(emu.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        if (nuvix_report_app_status(1, 1, 0.5)) return 11;
        // With a client, a second report before the first is read fails, as the test above shows.
        // Here it must return 0, because without init data nothing is put into the channel.
        if (nuvix_report_app_status(1, 1, 0.5)) return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(emu.channels()->status_out.full);
}

TEST_F(RuntimeStatus, TimerVariantElements) {
    // One run of a child: the init data and calls to make, then the element names expected in
    // exactly this order. A null fraction_text skips the check of the fraction's value.
    struct Case {
        const char* name;
        double start, end;        // fraction_done range of the init data
        double fraction;          // set by the application; -1 = never
        bool network;
        double sent, received;
        std::vector<std::string> elements;
        const char* fraction_text;
    };
    // In the first case the job is the 0.5 to 0.75 part of a larger one, so the application's 0.5
    // goes out as 0.5 + 0.5 * (0.75 - 0.5) = 0.625. Ranges of 0 to 1 leave the fraction as it is.
    const Case cases[] = {
        {"share of a larger job", 0.5, 0.75, 0.5, false, 0, 0,
         {"current_cpu_time", "checkpoint_cpu_time", "fraction_done"},
         "<fraction_done>6.250000e-01</fraction_done>\n"},
        {"no fraction yet", 0, 1, -1, false, 0, 0, {"current_cpu_time", "checkpoint_cpu_time"}, nullptr},
        {"network and traffic", 0, 1, 0.25, true, 100, 200,
         {"current_cpu_time", "checkpoint_cpu_time", "want_network", "fraction_done", "bytes_sent",
          "bytes_received"},
         "<fraction_done>2.500000e-01</fraction_done>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIENT_EMULATOR slot;
        rt_make_slot(slot, [&](APP_INIT_DATA& a) {
            a.fraction_done_start = c.start;
            a.fraction_done_end = c.end;
            // Gives the earlier runs 1000 s, so the checkpoint time prints as exactly 1.000000e+03
            // and the current time, with the child's own short CPU use added, still starts with
            // "1.0".
            a.wu_cpu_time = 1000;
        });
        int pid = rt_fork_in(slot.slot_dir(), [c] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            o.auto_status_msgs = 1;
            if (nuvix_init_options(&o)) return 10;
            // A negative fraction means the call is never made, which must leave fraction_done out
            // of the message. These calls come straight after init because the parent judges a
            // single status message.
            if (c.fraction >= 0) nuvix_fraction_done(c.fraction);
            if (c.network) nuvix_need_network();
            if (c.sent || c.received) nuvix_network_usage(c.sent, c.received);
            // Keeps the process alive for the timer to send from; the parent normally kills it
            // long before the 30 s are over.
            nuvix_sleep(30);
            return 11;
        });
        // A lock held by another thread at the moment of a fork stays locked in the child, where
        // that thread does not exist to release it.
        ASSERT_EQ(slot.start_pump(0.5), 0);  // after the fork: the pump holds locks
        std::string msg;
        bool got = slot.wait_message(EMU_STATUS, "<current_cpu_time>", 10, &msg);
        // The child is killed and reaped before the result is asserted, so a failed assertion,
        // which leaves the test at once, does not leave it running.
        kill(pid, SIGKILL);
        int code = rt_exit_code(rt_wait(pid, 10));
        ASSERT_TRUE(got) << "child ended with " << code << "\n" << read_file(slot.path("stderr.txt"));
        EXPECT_EQ(element_names(msg), c.elements) << msg;
        if (c.fraction_text) {
            EXPECT_NE(msg.find(c.fraction_text), std::string::npos) << msg;
        }
        // CPU time counts the earlier runs; the checkpoint time is theirs alone.
        EXPECT_EQ(msg.find("<current_cpu_time>1.0"), 0u) << msg;
        EXPECT_NE(msg.find("<checkpoint_cpu_time>1.000000e+03</checkpoint_cpu_time>\n"), std::string::npos);
        if (c.network) {
            // Searching for both elements as one string also checks that they are neighbours and
            // in this order.
            EXPECT_NE(msg.find("<want_network>1</want_network>\n<fraction_done>"), std::string::npos);
            EXPECT_NE(msg.find("<bytes_sent>100.000000</bytes_sent>\n"
                               "<bytes_received>200.000000</bytes_received>\n"),
                      std::string::npos);
        }
    }
}

// Elapsed time is sampled twice within one suspension, with the check for silence between the
// samples. GO holds the child until that check is over.
TEST_F(RuntimeStatus, SuspendedStopsStatusAndElapsedTime) {
    rt_make_slot(emu);
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        o.auto_status_msgs = 1;
        if (nuvix_init_options(&o)) return 10;
        s->stage = 1;
        // The suspension arrives asynchronously, so the first sample has to wait until the runtime
        // itself reports it; an earlier sample could still see the clock run.
        if (!rt_child_wait([] {
                NUVIX_STATUS st;
                nuvix_get_status(&st);
                return st.suspended != 0;
            }, 10)) {
            return 11;
        }
        s->reals[0] = nuvix_elapsed_time();
        s->stage = 2;
        while (!s->values[GO]) nuvix_sleep(0.01);
        s->reals[1] = nuvix_elapsed_time();
        return 0;
    });
    ASSERT_EQ(emu.start_pump(0.5), 0);  // after the fork: the pump holds locks
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    // Proves that statuses do flow before the suspension; otherwise the silence checked later
    // would mean nothing.
    EXPECT_TRUE(emu.wait_message(EMU_STATUS, "<current_cpu_time>", 10));
    ASSERT_TRUE(emu.send_control("<suspend/>"));
    ASSERT_TRUE(wait_until([&] { return sh->stage == 2; }, 10));
    // From here on a status would stay in the channel: nobody takes it.
    emu.set_reading(false);
    nuvix_sleep(0.1);
    std::string earlier;
    // The result is ignored because an empty channel is just as good. A leftover message, though,
    // would look like one sent while suspended.
    emu.take(EMU_STATUS, earlier);  // one sent before the suspension, if any
    // Long enough for at least two rounds of the per-second work, each of which would have filled
    // the channel.
    nuvix_sleep(2.5);
    EXPECT_FALSE(emu.channels()->status_out.full) << emu.channels()->status_out.text;
    sh->values[GO] = 1;
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
    // Rules out a clock that never started, for which the equality below would hold as 0 == 0.
    EXPECT_GT(sh->reals[0], 0);
    EXPECT_EQ(sh->reals[0], sh->reals[1]);
}

// Each case sends its texts in order and compares the state left after the last one.
TEST_F(RuntimeStatus, HeartbeatContents) {
    struct Case {
        std::vector<const char*> texts;
        double wss, max_wss;
        int suspend_network;
    };
    // Values that are not finite numbers are ignored and the earlier ones stay: "inf" leaves wss
    // at 512 while max_wss from the same message is still taken. The network suspension does not
    // last like that: a following heartbeat without the element clears it.
    const Case cases[] = {
        {{"<heartbeat/><wss>512</wss>"}, 512, 0, 0},
        {{"<suspend_network/>", "<heartbeat/><wss>512</wss>"}, 512, 0, 0},
        {{"<heartbeat/><wss>512</wss>", "<heartbeat/><wss>inf</wss><max_wss>2e9</max_wss>"}, 512, 2e9, 0},
        {{"<wss>512</wss>", "<wss>abc</wss><max_wss>nan</max_wss>"}, 512, 0, 0},
        {{"<heartbeat/><suspend_network/>"}, 0, 0, 1},
        {{"<heartbeat/><suspend_network />"}, 0, 0, 1},
        {{"<suspend_network>1</suspend_network>"}, 0, 0, 1},
        {{"<suspend_network>1</suspend_network>", "<suspend_network>0</suspend_network>"}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.back());
        CLIENT_EMULATOR slot;
        rt_make_slot(slot);
        // The page is shared by all cases. A stage or GO left over from the previous one would let
        // parent or child run ahead without waiting.
        memset((void*)sh, 0, sizeof(RT_SHARED));
        RT_SHARED* s = sh;
        int pid = rt_fork_in(slot.slot_dir(), [s] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            s->stage = 1;
            while (!s->values[GO]) nuvix_sleep(0.01);
            // The message taken last is handled within the tick that took it.
            int tick = nuvix_rt::interrupt_count;
            // Waiting for two more counts, say from 7 to 9, puts at least one whole tick between
            // the sample and the status read below.
            if (!rt_child_wait([tick] { return nuvix_rt::interrupt_count >= tick + 2; }, 10)) return 11;
            NUVIX_STATUS st;
            nuvix_get_status(&st);
            s->reals[0] = st.wss;
            s->reals[1] = st.max_wss;
            s->values[0] = st.suspend_network;
            return 0;
        });
        ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
        // Each send is retried until it succeeds, so a text still unread in the channel delays the
        // next one instead of losing it.
        for (const char* t : c.texts) {
            ASSERT_TRUE(wait_until([&] { return slot.send_heartbeat(t); }, 10));
        }
        // An empty channel means the child has taken the last text; only then may it start
        // counting ticks.
        ASSERT_TRUE(wait_until([&] { return !slot.channels()->heartbeat_in.full; }, 10));
        sh->values[GO] = 1;
        EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
        EXPECT_EQ(sh->reals[0], c.wss);
        EXPECT_EQ(sh->reals[1], c.max_wss);
        EXPECT_EQ(sh->values[0], c.suspend_network);
    }
}

// Counts its calls in a static variable of the child process and rewrites the total each time. The
// relative name puts the file in the slot directory, where the parent looks for it.
void count_callback() {
    static int calls = 0;
    calls++;
    // Publish through the file system: the callback knows no shared page.
    FILE* f = fopen("callback_calls", "w");
    if (f) {
        fprintf(f, "%d", calls);
        fclose(f);
    }
}

TEST_F(RuntimeStatus, TimerCallbackRunsOnceASecond) {
    rt_make_slot(emu);
    int pid = rt_fork_in(emu.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        nuvix_register_timer_callback(count_callback);
        nuvix_sleep(30);
        return 11;
    });
    // Two calls show that the callback repeats. A file that is missing or just truncated reads as
    // an empty string, for which atoi gives 0, so the poll simply goes on.
    EXPECT_TRUE(wait_until([&] { return atoi(read_file(emu.path("callback_calls")).c_str()) >= 2; }, 10));
    kill(pid, SIGKILL);
    rt_wait(pid, 10);
}

TEST_F(RuntimeStatus, ProcessCpuTimeGrows) {
    ASSERT_EQ(emu.create(), 0);
    RT_SHARED* s = sh;
    int code = rt_run_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        double t0 = nuvix_worker_thread_cpu_time();
        // Spins until the thread has used 0.15 s of CPU: on a loaded machine that takes far
        // longer than 0.15 s of wall time, so the deadline only stops a clock that never moves.
        double end = dtime() + 60;
        // Volatile keeps the compiler from removing the loop's work, which exists only to use CPU
        // time.
        volatile double x = 0;
        while (nuvix_worker_thread_cpu_time() - t0 < 0.15 && dtime() < end) x = x + 1;
        s->reals[0] = nuvix_worker_thread_cpu_time() - t0;
        return 0;
    });
    EXPECT_EQ(code, 0);
    // The loop aims at 0.15 s, so 0.1 leaves a margin; a clock that stands still gives 0 and fails
    // here.
    EXPECT_GT(sh->reals[0], 0.1);
}

}  // namespace
