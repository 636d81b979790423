// Stands in for the crash report's address tool or demangler. It is run
// through a link whose name says how it answers each line:
//   unresolved   "??:0"
//   resolved     "fake.cpp:42"
//   echoes       the line itself: an address tool that leaves an address
//                unresolved answers with the address
//   hangs_up     reads one line, closes its input, answers "??:0", waits a
//                second and exits, so the next line written to it hits a pipe
//                without reader
//   stuck        reads nothing, answers nothing and ignores the end of its
//                input: only SIGKILL ends it
//   anything else  "demangled:" and the line
// Its arguments (the real tools' options) are ignored.
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <unistd.h>

int main(int, char** argv) {
    const char* slash = strrchr(argv[0], '/');
    const char* mode = slash ? slash + 1 : argv[0];
    char line[4096];
    if (!strcmp(mode, "stuck")) {
        for (;;) pause();
    }
    if (!strcmp(mode, "hangs_up")) {
        if (!fgets(line, sizeof(line), stdin)) return 1;
        fclose(stdin);
        printf("??:0\n");
        fflush(stdout);
        sleep(1);
        return 0;
    }
    while (fgets(line, sizeof(line), stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (!strcmp(mode, "unresolved")) printf("??:0\n");
        else if (!strcmp(mode, "resolved")) printf("fake.cpp:42\n");
        else if (!strcmp(mode, "echoes")) printf("%s\n", line);
        else printf("demangled:%s\n", line);
        fflush(stdout);
    }
    return 0;
}
