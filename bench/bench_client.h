// A minimal live client for the benchmarks: a slot directory with init_data.xml (and job.xml
// when given) and the channel file, a heartbeat every second and a reader of the status channel
// every 0.1 s. Kept smaller than the test emulator so its own cost stays out of the figures.
#ifndef NUVIX_BENCH_CLIENT_H
#define NUVIX_BENCH_CLIENT_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel.h"
#include "filesys.h"
#include "init_data.h"
#include "str_util.h"

struct BENCH_CLIENT {
    std::string dir;
    CHANNEL_SET* block = nullptr;
    pthread_t thread;
    bool running = false;
    volatile bool stop = false;
    volatile int statuses = 0;

    // Lays out the slot and starts the client thread; job_xml empty writes no job.xml.
    bool create(const std::string& job_xml = "") {
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/nuvix_bench_XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) return false;
        dir = buf.data();
        void* p = nullptr;
        if (create_shmem_mmap(file(MMAPPED_FILE_NAME).c_str(), CHANNEL_SET_SIZE, &p)) return false;
        block = (CHANNEL_SET*)p;
        memset((void*)block, 0, CHANNEL_SET_SIZE);
        APP_INIT_DATA aid;
        aid.clear();
        aid.shm_key = -1;
        aid.checkpoint_period = 300;
        aid.fraction_done_end = 1;
        FILE* f = fopen(file("init_data.xml").c_str(), "w");
        if (!f) return false;
        write_init_data_file(f, aid);
        fclose(f);
        if (!job_xml.empty()) {
            f = fopen(file("job.xml").c_str(), "w");
            if (!f) return false;
            fputs(job_xml.c_str(), f);
            fclose(f);
        }
        running = pthread_create(&thread, nullptr, run, this) == 0;
        return running;
    }
    std::string file(const char* name) const { return dir + "/" + name; }
    static void* run(void* arg) {
        BENCH_CLIENT* c = (BENCH_CLIENT*)arg;
        char buf[MSG_CHANNEL_TEXT_SIZE];
        for (int tick = 0; !c->stop; tick++) {
            if (tick % 10 == 0) c->block->heartbeat_in.send_msg("<heartbeat/>");
            if (c->block->status_out.get_msg(buf)) c->statuses = c->statuses + 1;
            nuvix_sleep(0.1);
        }
        return nullptr;
    }
    ~BENCH_CLIENT() {
        if (running) {
            stop = true;
            pthread_join(thread, nullptr);
        }
        if (block) detach_shmem_mmap(block, CHANNEL_SET_SIZE);
        if (!dir.empty()) {
            clean_out_dir(dir.c_str());
            rmdir(dir.c_str());
        }
    }
};

#endif
