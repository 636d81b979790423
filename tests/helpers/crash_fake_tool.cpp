// Stands in for the crash report's address tool or demangler.
//   helper_crash_fake_tool unresolved   answers "??:0" to every line
//   helper_crash_fake_tool resolved     answers "fake.cpp:42"
//   helper_crash_fake_tool demangle     answers "demangled:" and the line
// Other arguments (the real tools' options) are ignored.
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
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
