// The text of init_data.xml that the diagnostics read at start-up and hand over to the
// runtime, so that the file is opened once.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "test_util.h"

namespace {

// The module keeps its state for the life of the process: each case runs in a child.
int in_child(const std::string& dir, const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str())) _exit(250);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(DiagnosticsInitDataText, HandedOverOnceWhenSmallAndPlain) {
    std::string big = "<app_init_data>\n<nuvix_dir>/d</nuvix_dir>\n" +
                      std::string(1 << 20, ' ') + "\n</app_init_data>\n";
    std::string with_nul = std::string("<app_init_data>\n<nuvix_dir>/d</nuvix_dir>\n") + '\0' +
                           "\n</app_init_data>\n";
    struct {
        const char* label;
        std::string text;  // empty: no file
        bool kept;
    } cases[] = {
        {"ordinary file", "<app_init_data>\n<nuvix_dir>/d</nuvix_dir>\n</app_init_data>\n", true},
        {"over a megabyte: scanned as a stream, not kept", big, false},
        {"a null byte: scanned as a stream, not kept", with_nul, false},
        {"missing file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir slot;
        if (!c.text.empty()) {
            ASSERT_TRUE(write_file(slot.file("init_data.xml"), c.text));
        }
        int r = in_child(slot.path(), [&] {
            if (nuvix_init_diagnostics(0)) return 1;
            std::string taken;
            bool kept = diagnostics_take_init_data_text(taken);
            if (kept != c.kept) return 2;
            if (kept && taken != c.text) return 3;
            if (diagnostics_take_init_data_text(taken)) return 4;  // once only
            // The settings are read either way.
            if (!c.text.empty() && std::string(diagnostics_get_nuvix_dir()) != "/d") return 5;
            return 0;
        });
        EXPECT_EQ(r, 0);
    }
}

}  // namespace
