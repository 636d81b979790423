/*
 * Checks process-table totals on hand-built entries, and the snapshot, tree-walk, signalling and
 * program-start functions on real processes. The table tests compare results with sums worked out
 * by hand. The tests on real trees start a ProcTree, wait for the state they need in /proc, call
 * the function and then poll for its effect up to a deadline. Some functions act on whatever
 * descends from the test process, so a child left over from one test would change the result of
 * another. Once a tree's root has been reaped outside ProcTree, the test sets root to 0, because
 * the destructor would otherwise signal an ID that may have been reused.
 */
#include "proc_util.h"

#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "proc_tree_fixture.h"

namespace {

// A child that has already been reaped: its ID names no process of ours.
int reaped_child() {
    pid_t pid = fork();
    // _exit ends the forked copy without running exit handlers or flushing stdio buffers inherited
    // from the test, which exit() would print a second time.
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Spins until the calling thread's total CPU time reaches the given value. The clock counts from
// the thread's start, so the argument is a level and not an amount to add: a thread that has
// already used 0.3 s returns at once from burn_cpu(0.3). A failing clock call also ends the loop.
void burn_cpu(double seconds) {
    double cpu = 0;
    // volatile makes the compiler keep the additions; without it the inner loop could be removed
    // as having no effect.
    volatile unsigned long spin = 0;
    while (nuvix_calling_thread_cpu_time(cpu) == 0 && cpu < seconds) {
        for (int i = 0; i < 100000; i++) spin = spin + 1;
    }
}

// The property goes into the test report and the printf to the console. A second call within one
// test replaces the property, so a test that loops reports its last round there.
void record_wall_time(double seconds) {
    testing::Test::RecordProperty("wall_seconds", std::to_string(seconds));
    printf("[ wall time ] %.2f s\n", seconds);
}

PROCINFO entry(int pid, int parent, double cpu, double vsize, double rss, const char* name) {
    PROCINFO p;
    p.process_id = pid;
    p.parent_id = parent;
    p.user_cpu = cpu;
    p.virtual_size = vsize;
    p.resident_size = rss;
    snprintf(p.name, sizeof(p.name), "%s", name);
    return p;
}

// 1 -> {2 -> {3}, 4}; 9's parent 8 is not in the table.
PROC_MAP sample_table() {
    // The largest sizes below process 1 sit in different places: virtual 500 in child 2, resident
    // 70 in grandchild 3. The stray's 1000 would stand out if it were wrongly included.
    PROC_MAP t;
    for (const PROCINFO& p : {entry(1, 0, 1, 100, 10, "root"), entry(2, 1, 2, 500, 5, "worker"),
                              entry(3, 2, 3, 50, 70, "worker"), entry(4, 1, 4, 20, 1, "other"),
                              entry(9, 8, 10, 1000, 1000, "stray")}) {
        t[p.process_id] = p;
    }
    // Linking comes after the table is filled, since the entries carry just their parent's ID
    // until then.
    find_children(t);
    return t;
}

TEST(ProcessPriority, MapsClassesToNiceValues) {
    // The last three classes lie outside 1 to 5 and get nice 0, the same as class 3.
    struct Case { int priority_class; int nice; } cases[] = {
        {1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {0, 0}, {6, 0}, {-1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process_priority_value(c.priority_class), c.nice) << c.priority_class;
    }
}

TEST(ProcInfo, ClearEmptiesEveryField) {
    // Fields get non-default values first, so one that clear() forgot would show up below.
    PROCINFO p = entry(5, 4, 1.5, 2, 3, "x");
    p.page_ins = 7;
    p.kernel_cpu = 1;
    p.is_platform_process = p.low_priority = p.counted = true;
    p.child_ids = {6, 7};
    p.clear();
    EXPECT_EQ(p.process_id, 0);
    EXPECT_EQ(p.parent_id, 0);
    EXPECT_EQ(p.virtual_size + p.resident_size + p.user_cpu + p.kernel_cpu, 0);
    EXPECT_EQ(p.page_ins, 0u);
    EXPECT_FALSE(p.is_platform_process || p.low_priority || p.counted);
    EXPECT_STREQ(p.name, "");
    EXPECT_TRUE(p.child_ids.empty());
}

TEST(ProcInfoTable, ChildrenLinkedInAscendingOrder) {
    PROC_MAP t = sample_table();
    EXPECT_EQ(t[1].child_ids, (std::vector<int>{2, 4}));
    EXPECT_EQ(t[2].child_ids, (std::vector<int>{3}));
    EXPECT_TRUE(t[3].child_ids.empty());
    EXPECT_TRUE(t[9].child_ids.empty());
    // find_children must not create an entry for the missing parent 8, which a plain t[8] lookup
    // would do.
    EXPECT_EQ(t.count(8), 0u);
}

TEST(ProcInfoTable, TreeTotalsSumCpuAndTakeLargestDescendantSizes) {
    PROC_MAP t = sample_table();
    PROCINFO totals;
    // With no ID list, the walk starts from the process whose ID is already in the totals.
    totals.process_id = 1;
    procinfo_app(totals, nullptr, t, "worker");
    EXPECT_DOUBLE_EQ(totals.user_cpu, 1 + 2 + 3 + 4);
    EXPECT_DOUBLE_EQ(totals.virtual_size, 500); // the root's 100, raised to the largest child
    // Resident size starts at the root's 10 and is raised to 70 by process 3, so the maximum
    // reaches past the direct children.
    EXPECT_DOUBLE_EQ(totals.resident_size, 70);
    // Processes 1 and 4 are not named "worker" but are marked too: belonging to the walked tree is
    // enough.
    for (int pid : {1, 2, 3, 4}) {
        EXPECT_TRUE(t[pid].counted && t[pid].is_platform_process) << pid;
    }
    EXPECT_FALSE(t[9].counted || t[9].is_platform_process);

    // A list of IDs adds those processes; an exact name only marks them.
    PROC_MAP t2 = sample_table();
    // The list {9} yields a CPU total of 10. Process 4 matches the name and is marked, but its 4 s
    // stay out of the sum.
    PROCINFO listed;
    std::vector<int> ids = {9};
    procinfo_app(listed, &ids, t2, "other");
    EXPECT_DOUBLE_EQ(listed.user_cpu, 10);
    EXPECT_TRUE(t2[4].is_platform_process);
    EXPECT_FALSE(t2[4].counted);
    EXPECT_FALSE(t2[2].is_platform_process); // "worker" is not "other"
}

TEST(ProcInfoTable, ChildWalkStopsAtAnAlreadyCountedChild) {
    PROC_MAP t = sample_table();
    // The children of 1 are visited as 2, then 4. Finding 2 already counted ends the walk instead
    // of skipping to 4. The total of 0 also shows that the starting process's own 1 s is not added
    // here.
    t[2].counted = true;
    PROCINFO totals;
    add_child_totals(totals, t, t.find(1));
    EXPECT_DOUBLE_EQ(totals.user_cpu, 0); // 2 comes first and stops the walk before 4
    EXPECT_FALSE(t[4].counted);
}

TEST(ProcInfoTable, NonPlatformTotalsSkipPlatformLowPriorityAndVmServices) {
    PROC_MAP t;
    // CPU times are powers of two, so a wrong total tells which process was let in or left out.
    // For example, 37 would mean that the low-priority process 3 (4 s) had been added to the
    // expected 33.
    t[1] = entry(1, 0, 1, 10, 1, "editor");
    t[2] = entry(2, 0, 2, 20, 2, "nuvix_client");
    t[2].is_platform_process = true;
    t[3] = entry(3, 0, 4, 40, 4, "indexer");
    t[3].low_priority = true;
    t[4] = entry(4, 0, 8, 80, 8, "VBoxSVC");
    t[5] = entry(5, 0, 16, 160, 16, "VBoxXPCOMIPCD");
    t[6] = entry(6, 0, 32, 320, 32, "vboxsvc"); // the name test is case-sensitive
    PROCINFO totals;
    // A leftover value in the totals must be discarded: the result is 33, not 132.
    totals.user_cpu = 99;
    procinfo_non_nuvix(totals, t);
    EXPECT_DOUBLE_EQ(totals.user_cpu, 1 + 32);
    EXPECT_DOUBLE_EQ(totals.virtual_size, 10 + 320);
    EXPECT_DOUBLE_EQ(totals.resident_size, 1 + 32);
}

TEST(ProcSnapshot, DescribesTheCallingProcess) {
    burn_cpu(0.3);
    PROC_MAP table;
    ASSERT_EQ(procinfo_setup(table), 0);
    // Read after the snapshot, this is the upper bound for the CPU time in the table, with 0.02 s
    // allowed for the coarser resolution.
    double cpu_after = 0;
    ASSERT_EQ(nuvix_calling_thread_cpu_time(cpu_after), 0);
    ASSERT_EQ(table.count(getpid()), 1u);
    const PROCINFO& self = table[getpid()];
    EXPECT_EQ(self.parent_id, getppid());
    // The snapshot itself marks the calling process as platform; counted stays false until totals
    // are taken.
    EXPECT_TRUE(self.is_platform_process);
    EXPECT_FALSE(self.counted);
    EXPECT_EQ(self.kernel_cpu, 0);
    EXPECT_GE(self.user_cpu, 0.25);
    EXPECT_LE(self.user_cpu, cpu_after + 0.02);
    std::string comm = read_file("/proc/self/comm");
    // The kernel ends comm with a newline, which the table's name does not keep.
    EXPECT_EQ(std::string(self.name) + "\n", comm);
    long page = sysconf(_SC_PAGESIZE);
    EXPECT_GT(self.resident_size, 0);
    // Resident size is held in bytes, derived from a number of pages, so it must divide evenly by
    // the page size.
    EXPECT_EQ(std::fmod(self.resident_size, (double)page), 0);
    EXPECT_GE(self.virtual_size, self.resident_size);
    // The parent lists the caller among its children.
    if (table.count(getppid())) {
        // The entry is looked up first because getppid() gives 0 when the parent is outside the
        // PID namespace, as in a container.
        const std::vector<int>& c = table[getppid()].child_ids;
        EXPECT_NE(std::find(c.begin(), c.end(), getpid()), c.end());
    }
}

TEST(ProcSnapshot, LowPriorityMeansNiceSevenOrMore) {
    errno = 0;
    int own_nice = getpriority(PRIO_PROCESS, 0);
    // The helper inherits this nice value, and an unprivileged process cannot lower it again, so
    // the case of nice 6 could not be set up.
    if (own_nice > 6) GTEST_SKIP() << "the test itself runs at nice " << own_nice;
    ProcTree tree;
    ASSERT_TRUE(tree.start("single", "sleep", {"A"}));
    // Ascending order matters for the same reason: without privileges the nice value can go from 6
    // to 7 to 19 but not back.
    struct Case { int nice; bool low; } cases[] = {{6, false}, {7, true}, {19, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(setpriority(PRIO_PROCESS, tree["A"], c.nice), 0);
        PROC_MAP table;
        ASSERT_EQ(procinfo_setup(table), 0);
        EXPECT_EQ(table[tree["A"]].low_priority, c.low) << "nice " << c.nice;
        EXPECT_FALSE(table[tree["A"]].is_platform_process);
    }
}

TEST(ProcTree, DescendantsAreDepthFirstPreOrder) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "sleep", {"A", "B", "C", "D"}));
    // Siblings are expected in ascending ID order, so B comes before C only if its ID is smaller.
    ASSERT_LT(tree["B"], tree["C"]) << "process IDs wrapped around; order not testable";
    // The preset entry must be gone afterwards: get_descendants replaces the vector's contents and
    // does not append.
    std::vector<int> pids = {12345};
    get_descendants(tree["A"], pids);
    EXPECT_EQ(pids, (std::vector<int>{tree["B"], tree["D"], tree["C"]}));

    // Started from the test process, the result is A plus its tree. This holds only while the test
    // has no other child.
    get_descendants(getpid(), pids);
    EXPECT_EQ(pids, (std::vector<int>{tree["A"], tree["B"], tree["D"], tree["C"]}));

    get_descendants(tree["D"], pids);
    EXPECT_TRUE(pids.empty());

    // The same order as a walk over the whole table.
    PROC_MAP table;
    ASSERT_EQ(procinfo_setup(table), 0);
    std::vector<int> walked;
    // A child is recorded before its own children are visited, which gives B, D, C. The recursion
    // needs std::function because a lambda cannot name itself.
    std::function<void(int)> visit = [&](int pid) {
        for (int c : table[pid].child_ids) {
            walked.push_back(c);
            visit(c);
        }
    };
    visit(tree["A"]);
    get_descendants(tree["A"], pids);
    EXPECT_EQ(pids, walked);
}

// The totals walk once recursed, one frame per generation: a chain a few
// thousand deep overflowed the runtime timer thread's 32 KB stack.
TEST(ProcInfoTable, DeepChainTotalsOnTheTimerThreadsStack) {
    PROC_MAP table;
    // A single chain in which each process is the parent of the next. Virtual size equals the ID,
    // so the maximum of 2001 can come only from the deepest entry, which proves that the walk got
    // there.
    for (int pid = 1; pid <= 2001; pid++) table[pid] = entry(pid, pid - 1, 0.5, pid, 1, "link");
    find_children(table);
    PROCINFO totals;
    totals.process_id = 1;
    // Only the call under test runs on the small stack. The helper joins its thread before
    // returning, so the totals can be read here without a lock.
    on_timer_sized_thread([&] { procinfo_app(totals, nullptr, table, nullptr); });
    EXPECT_DOUBLE_EQ(totals.user_cpu, 2001 * 0.5);
    EXPECT_DOUBLE_EQ(totals.virtual_size, 2001); // descendants give their largest
    EXPECT_TRUE(table[2001].counted && table[2001].is_platform_process);
}

TEST(ProcTree, ChildrenStartedByAnotherThreadAreDescendants) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("thread", "busy", {"A", "T", "C"}));
    std::vector<int> pids;
    get_descendants(tree["A"], pids);
    std::vector<int> expected = {tree["T"], tree["C"]};
    // T and C are compared in ascending ID order, whichever of them was started first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
    ASSERT_TRUE(wait_until([&] { return linux_cpu_time(tree["T"]) >= 0.2; }, 30));
    EXPECT_GE(process_tree_cpu_time(tree["A"]), linux_cpu_time(tree["T"]) - 0.011);
}

// Processes exiting while a snapshot reads /proc drop out of it; the
// snapshot itself still succeeds and keeps every process that lives on.
TEST(ProcSnapshot, HoldsWhileProcessesComeAndGo) {
    TempDir dir;
    std::string done = dir.file("done");
    // Started without a ProcTree, so this test must wait for it itself, as it does at the end.
    int churner = spawn_helper("helper_hygiene_task", {"churn", "3000", done});
    ASSERT_GT(churner, 0);
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "sleep", {"A", "B", "C", "D"}));
    int rounds = 0;
    // Runs until the churn reports that it is done; the cap of 2000 rounds bounds the loop if the
    // file does not appear.
    while (!file_exists(done) && rounds < 2000) {
        PROC_MAP table;
        ASSERT_EQ(procinfo_setup(table), 0);
        ASSERT_EQ(table.count(getpid()), 1u);
        std::vector<int> pids;
        get_descendants(tree["A"], pids);
        // The tree stays alive throughout, so its walk must give the same four-process shape
        // however many other processes vanish meanwhile.
        ASSERT_EQ(pids, (std::vector<int>{tree["B"], tree["D"], tree["C"]}));
        rounds++;
    }
    printf("[ rounds ] %d snapshots while the churn ran\n", rounds);
    EXPECT_GT(rounds, 0);
    int status = 0;
    ASSERT_EQ(waitpid(churner, &status, 0), churner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcTree, UnknownProcessHasNoDescendantsAndNoCpu) {
    int gone = reaped_child();
    // An unknown process must empty the vector rather than leave the old entries in it.
    std::vector<int> pids = {1, 2};
    get_descendants(gone, pids);
    EXPECT_TRUE(pids.empty());
    EXPECT_EQ(process_tree_cpu_time(gone), 0.0);
}

TEST(ProcTree, TreeCpuTimeAddsTheBusyDescendants) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "busy", {"A", "B", "C", "D"}));
    auto sum = [&] {
        double s = 0;
        for (auto& p : tree.pids) s += linux_cpu_time(p.second);
        return s;
    };
    // Waiting for 0.2 s in each of the four processes makes the later bounds hold: B, C and D
    // together add at least 0.6 s to A's time, and B with D makes 0.4 s.
    ASSERT_TRUE(wait_until([&] {
        for (auto& p : tree.pids) {
            if (linux_cpu_time(p.second) < 0.2) return false;
        }
        return true;
    }, 60));
    // CPU time only grows, so a sum taken before and one taken after enclose the tree's total,
    // although the processes keep running during the readings.
    double before = sum();
    double total = process_tree_cpu_time(tree["A"]);
    double after = sum();
    // Each reading has a resolution of one clock tick.
    EXPECT_GE(total, before - 0.011);
    EXPECT_LE(total, after + 0.011);
    EXPECT_GT(total, linux_cpu_time(tree["A"]) + 0.5);
    EXPECT_GE(process_tree_cpu_time(tree["B"]), 0.4); // B and D
}

TEST(ProcTree, SuspendAndResumeDescendantsShowInProcState) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "sleep", {"A", "B", "C", "D"}));
    // With stopped false this requires that no process is in state T, not that they are in one
    // particular state.
    auto all_in = [&](bool stopped) {
        for (auto& p : tree.pids) {
            if ((proc_state(p.second) == 'T') != stopped) return false;
        }
        return true;
    };
    // false suspends and true resumes. No process is named: the call works on the descendants of
    // the caller, here the whole tree including A.
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(wait_until([&] { return all_in(true); }, 10));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(wait_until([&] { return all_in(false); }, 10));
}

TEST(ProcTree, SuspendOrResumeOneProcess) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "sleep", {"A", "B", "C", "D"}));
    EXPECT_EQ(suspend_or_resume_process(tree["B"], false), 0);
    EXPECT_TRUE(wait_until([&] { return proc_state(tree["B"]) == 'T'; }, 10));
    EXPECT_NE(proc_state(tree["D"]), 'T'); // B's own child is not touched
    EXPECT_EQ(suspend_or_resume_process(tree["B"], true), 0);
    EXPECT_TRUE(wait_until([&] { return proc_state(tree["B"]) != 'T'; }, 10));
    // A process that no longer exists gives -1.
    EXPECT_EQ(suspend_or_resume_process(reaped_child(), true), -1);
}

TEST(KillAll, TerminatesStoppedProcessesToo) {
    ProcTree running, stopped;
    ASSERT_TRUE(running.start("single", "sleep", {"A"}));
    ASSERT_TRUE(stopped.start("single", "sleep", {"A"}));
    kill(stopped.root, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return proc_state(stopped.root) == 'T'; }, 10));
    // SIGTERM stays pending on a stopped process until it is continued, so the stopped one can end
    // by SIGTERM only if it is also woken. The dead ID in the list must not keep the others from
    // being signalled.
    kill_all({running.root, stopped.root, reaped_child()});
    for (ProcTree* t : {&running, &stopped}) {
        int status = 0;
        // kill_all leaves the reaping to its caller, so the exit status is still there to collect.
        ASSERT_EQ(waitpid(t->root, &status, 0), t->root);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        t->root = 0;
    }
}

TEST(AnyProcessExists, CountsOnlyLivingOrUnreapedChildren) {
    EXPECT_FALSE(any_process_exists({}));
    EXPECT_FALSE(any_process_exists({1}));               // not our child
    EXPECT_FALSE(any_process_exists({reaped_child()}));
    ProcTree tree;
    ASSERT_TRUE(tree.start("single", "sleep", {"A"}));
    // An ID that is not our child is passed over, and the search goes on to the next one.
    EXPECT_TRUE(any_process_exists({1, tree.root}));
    kill(tree.root, SIGKILL);
    // The killed child must be a zombie by now. The first call then finds and reaps it, and still
    // answers true; the second has nothing left to find.
    ASSERT_TRUE(wait_until([&] { return proc_state(tree.root) == 'Z'; }, 10));
    EXPECT_TRUE(any_process_exists({tree.root}));         // reaps it
    EXPECT_FALSE(any_process_exists({tree.root}));
    tree.root = 0;
}

TEST(KillDescendants, ZeroTerminatesEveryDescendantAtOnce) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "sleep", {"A", "B", "C", "D"}));
    kill(tree["D"], SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return proc_state(tree["D"]) == 'T'; }, 10));
    double start = monotonic_seconds();
    // Zero means there is no task to wait for, so the call sends its signals and returns. The
    // deaths are polled for afterwards.
    kill_descendants(0);
    double returned = monotonic_seconds() - start;
    record_wall_time(returned);
    EXPECT_LT(returned, 1.0); // no waiting at all
    EXPECT_TRUE(wait_until([&] { return tree.all_gone(); }, 10));
}

TEST(KillDescendants, ReturnsOnceTheTaskHasEnded) {
    // A running task and a stopped one: SIGCONT after SIGTERM ends both.
    for (bool stop_first : {false, true}) {
        ProcTree tree;
        ASSERT_TRUE(tree.start("single", "sleep", {"A"}));
        SCOPED_TRACE(stop_first ? "stopped" : "running");
        if (stop_first) {
            kill(tree.root, SIGSTOP);
            ASSERT_TRUE(wait_until([&] { return proc_state(tree.root) == 'T'; }, 10));
        }
        double start = monotonic_seconds();
        kill_descendants(tree.root);
        double returned = monotonic_seconds() - start;
        record_wall_time(returned);
        // Well below the ten-second grace, so the call must have noticed the task's end rather
        // than sat out the wait.
        EXPECT_LT(returned, 5.0) << "stopped first: " << stop_first;
        // The wait loop has reaped the task.
        EXPECT_EQ(waitpid(tree.root, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        tree.root = 0;
    }
}

// A daemon beside the task is ended with it, at once: the ending waits for no process that has
// already gone.
TEST(KillDescendants, ADaemonBesideTheTaskEndsWithIt) {
    ProcTree task, daemon;
    ASSERT_TRUE(task.start("single", "sleep", {"A"}));
    ASSERT_TRUE(daemon.start("tree", "sleep", {"A", "B", "C", "D"}));
    double start = monotonic_seconds();
    // Just the task's ID is passed, yet the daemon's tree ends as well, because it too descends
    // from the test process.
    kill_descendants(task.root);
    double returned = monotonic_seconds() - start;
    record_wall_time(returned);
    EXPECT_LT(returned, 5.0);
    task.root = 0;  // reaped by the ending
    EXPECT_TRUE(wait_until([&] { return daemon.all_gone(); }, 10));
}

TEST(KillDescendants, ProcessesOrphanedByTheTaskEndEndToo) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "sleep", {"A", "B", "C", "D"}));
    // Stops A and everything below it, so the ending has to wake processes as well as terminate
    // them.
    suspend_or_resume_descendants(false); // a suspended multi-process task
    ASSERT_TRUE(wait_until([&] { return proc_state(tree["D"]) == 'T'; }, 10));
    double start = monotonic_seconds();
    kill_descendants(tree.root);
    double returned = monotonic_seconds() - start;
    record_wall_time(returned);
    EXPECT_LT(returned, 5.0);
    tree.root = 0; // reaped by the wait loop
    // When A dies, B and C get another parent, so a fresh walk from the test process may no longer
    // reach them or D. They must be ended all the same.
    EXPECT_TRUE(wait_until([&] {
        return proc_gone(tree["B"]) && proc_gone(tree["C"]) && proc_gone(tree["D"]);
    }, 10));
}

TEST(SingleProcess, ExistsAndKillProgram) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1)); // not ours to signal, but it exists
    int gone = reaped_child();
    EXPECT_FALSE(process_exists(gone));
    EXPECT_EQ(kill_program(gone), ERR_KILL_FAILED);

    ProcTree tree;
    // The helper ignores SIGTERM, so its death shows that kill_program sends SIGKILL.
    ASSERT_TRUE(tree.start("single", "ignore_term", {"A"}));
    EXPECT_EQ(kill_program(tree.root), 0);
    // get_exit_status returns the raw wait status and reaps the process, hence the reset of root
    // below.
    int status = get_exit_status(tree.root);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    tree.root = 0;
}

TEST(SingleProcess, CpuTimeOfTheCallerAndByProcessId) {
    burn_cpu(0.3);
    double own = 0;
    ASSERT_EQ(nuvix_calling_thread_cpu_time(own), 0);
    EXPECT_GE(own, 0.3);
    double by_pid = linux_cpu_time(getpid());
    // The first reading covers the calling thread and the second the whole process, so they agree
    // only roughly, within 0.05 s.
    EXPECT_NEAR(by_pid, own, 0.05);
    EXPECT_EQ(linux_cpu_time(reaped_child()), 0);
}

TEST(RunProgram, StartsArgumentVectorsInTheGivenDirectory) {
    TempDir dir;
    std::string missing_dir = dir.file("no_such_dir");
    // A missing program or directory does not make run_program fail here. It still returns 0 with
    // a process ID, and the child reports the error number as its exit code.
    struct Case {
        const char* label;
        const char* dir;
        std::vector<std::string> argv;
        int exit_code;
    } cases[] = {
        {"true", nullptr, {"/bin/true"}, 0},
        {"false", nullptr, {"/bin/false"}, 1},
        {"touch in dir", dir.path().c_str(), {"/usr/bin/touch", "marker"}, 0},
        {"missing program", nullptr, {"/no/such/program"}, ENOENT},
        {"missing directory", missing_dir.c_str(), {"/usr/bin/touch", "marker2"}, ENOENT},
    };
    for (const Case& c : cases) {
        // The pointers refer to strings owned by the case, which outlive the call. The list ends
        // in a null pointer, which the count passed below leaves out.
        std::vector<char*> argv;
        for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pid = 0;
        ASSERT_EQ(run_program(c.dir, argv[0], (int)c.argv.size(), argv.data(), 0, pid), 0)
            << c.label;
        ASSERT_GT(pid, 0);
        int status = get_exit_status(pid);
        EXPECT_TRUE(WIFEXITED(status)) << c.label;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.label;
    }
    EXPECT_TRUE(file_exists(dir.file("marker")));
    // If the directory cannot be entered, the program must not run at all, not even in the test's
    // current directory.
    EXPECT_FALSE(file_exists(dir.file("marker2")));
    EXPECT_FALSE(file_exists("marker2"));
}

TEST(RunProgram, WaitingReportsAnEarlyExit) {
    char* argv_false[] = {(char*)"/bin/false", nullptr};
    int pid = 0;
    // With the fifth argument set to 1, a program that ends early counts as a failure: the result
    // is -1 and pid stays 0. With 0, the same program was reported as started.
    EXPECT_EQ(run_program(nullptr, argv_false[0], 1, argv_false, 1, pid), -1);
    EXPECT_EQ(pid, 0);

    TempDir dir;
    std::string helper = std::string(NUVIX_BIN_DIR) + "/helper_proc_tree";
    std::string d = dir.path();
    char* argv_sleep[] = {(char*)helper.c_str(), (char*)d.c_str(), (char*)"single",
                          (char*)"sleep", nullptr};
    // The sleeping helper is still running after the wait, so the call succeeds and hands over its
    // ID. No ProcTree owns it, so it is killed and reaped by hand.
    EXPECT_EQ(run_program(nullptr, argv_sleep[0], 4, argv_sleep, 1, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
