// An application on the runtime, for nuvix-slot run-app: slot_app STEPS STATUS [INPUT [MODE]]
// initialises the runtime, writes its arguments to args.txt, copies the logical file INPUT
// (resolved through the slot's link; "-" none) to input_copy.txt, takes STEPS steps of 0.1 s
// reporting its fraction done, and finishes with STATUS. MODE "checkpoint": each step also
// computes for 0.05 s of CPU and checkpoints; "trickle": a trickle-up just before finishing.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "logical_names.h"
#include "proc_util.h"
#include "nuvix_api.h"
#include "str_util.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (nuvix_init()) return 4;
    FILE* f = fopen("args.txt", "w");
    if (!f) return 5;
    for (int i = 1; i < argc; i++) fprintf(f, "%s\n", argv[i]);
    fclose(f);
    const std::string mode = argc > 4 ? argv[4] : "";
    if (argc > 3 && std::string(argv[3]) != "-") {
        std::string physical;
        nuvix_resolve_filename_s(argv[3], physical);
        FILE* in = fopen(physical.c_str(), "r");
        FILE* out = fopen("input_copy.txt", "w");
        if (!in || !out) return 6;
        int c;
        while ((c = fgetc(in)) != EOF) fputc(c, out);
        fclose(in);
        fclose(out);
    }
    int steps = atoi(argv[1]);
    for (int i = 0; i < steps; i++) {
        nuvix_sleep(0.1);
        if (mode == "checkpoint") {
            double start = 0, cpu = 0;
            nuvix_calling_thread_cpu_time(start);
            for (volatile unsigned n = 0; cpu - start < 0.05; n++) {
                if (n % 100000 == 0) nuvix_calling_thread_cpu_time(cpu);
            }
            nuvix_checkpoint_completed();
        }
        nuvix_fraction_done((i + 1) / (double)steps);
    }
    if (mode == "trickle") nuvix_send_trickle_up("last_words", "<steps>done</steps>");
    fprintf(stderr, "slot_app done\n");
    nuvix_finish(atoi(argv[2]));
}
