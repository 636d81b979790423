// Stands in for the crash report's address tool or demangler. It is run
// through a link whose name says how it answers each line:
//   unresolved   "??:0"
//   resolved     "fake.cpp:42"
//   anything else  "demangled:" and the line
// Its arguments (the real tools' options) are ignored.
#include <stdio.h>
#include <string.h>

int main(int, char** argv) {
    const char* slash = strrchr(argv[0], '/');
    const char* mode = slash ? slash + 1 : argv[0];
    char line[4096];
    while (fgets(line, sizeof(line), stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (!strcmp(mode, "unresolved")) printf("??:0\n");
        else if (!strcmp(mode, "resolved")) printf("fake.cpp:42\n");
        else printf("demangled:%s\n", line);
        fflush(stdout);
    }
    return 0;
}
