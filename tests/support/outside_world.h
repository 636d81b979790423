// What lies outside a confined program, for the confinement tests: a stand-in for the
// volunteer's home (a temporary directory beside the slot), a TCP listener on 127.0.0.1, an
// abstract socket and a process of the same user that ignores SIGUSR1. Each process or socket
// is made when an attempt first names it ({home}, {port}, {abstract}, {pid}) and ended with
// the object.
#ifndef NUVIX_TEST_OUTSIDE_WORLD_H
#define NUVIX_TEST_OUTSIDE_WORLD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace nuvix_test {

class OutsideWorld {
public:
    OutsideWorld() = default;
    OutsideWorld(const OutsideWorld&) = delete;
    OutsideWorld& operator=(const OutsideWorld&) = delete;
    ~OutsideWorld() {
        if (target > 0) {
            kill(target, SIGKILL);
            waitpid(target, nullptr, 0);
        }
        for (int fd : {listener, abstract_fd}) {
            if (fd >= 0) close(fd);
        }
    }

    // Why the stand-in home cannot serve (it lies under a path every confined program may
    // read), or "" when it can.
    std::string home_unusable() const {
        const char* readable[] = {"/usr/", "/etc/", "/opt/", "/bin/", "/sbin/", "/lib", NUVIX_BIN_DIR "/"};
        for (std::string granted : readable) {
            if (home.path().compare(0, granted.size(), granted) == 0) {
                return "the temporary directory " + home.path() + " lies under " + granted +
                       ", which a confined program may read; set TMPDIR elsewhere";
            }
        }
        return "";
    }

    // text with the names of the outside replaced; tag keeps the abstract socket's name apart
    // from those of tests running beside.
    std::string expand(std::string text, const std::string& tag) {
        const char* names[] = {"{home}", "{port}", "{abstract}", "{pid}"};
        for (const char* name : names) {
            size_t at = text.find(name);
            if (at == std::string::npos) continue;
            std::string value;
            if (!strcmp(name, "{home}")) value = home.path();
            if (!strcmp(name, "{port}")) value = std::to_string(listen_tcp());
            if (!strcmp(name, "{abstract}")) value = listen_abstract(tag);
            if (!strcmp(name, "{pid}")) value = std::to_string(start_target());
            text.replace(at, strlen(name), value);
        }
        return text;
    }

    int listen_tcp() {
        if (listener >= 0) return port;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(0, bind(listener, (struct sockaddr*)&addr, sizeof(addr)));
        EXPECT_EQ(0, listen(listener, 16));
        EXPECT_EQ(0, getsockname(listener, (struct sockaddr*)&addr, &len));
        port = ntohs(addr.sin_port);
        return port;
    }

    std::string listen_abstract(const std::string& tag) {
        if (abstract_fd >= 0) return abstract_name;
        abstract_name = "nuvix_confine_" + std::to_string(getpid()) + "_" + tag;
        abstract_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + 1, abstract_name.data(), abstract_name.size());
        socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + abstract_name.size());
        EXPECT_EQ(0, bind(abstract_fd, (struct sockaddr*)&addr, len));
        EXPECT_EQ(0, listen(abstract_fd, 16));
        return abstract_name;
    }

    int start_target() {
        if (target > 0) return target;
        target = fork();
        if (target == 0) {
            signal(SIGUSR1, SIG_IGN);
            for (;;) pause();
        }
        return target;
    }

    TempDir home;
    int target = -1;  // the outside process, once started

private:
    int listener = -1, port = 0, abstract_fd = -1;
    std::string abstract_name;
};

// One attempt of a confined program on what lies outside (the probe's verb and argument, with
// {home}, {port}, {abstract} and {pid} put in), refused where the kernel's Landlock ABI is at
// least min_abi.
struct DENIAL {
    const char* name;
    int min_abi;  // the Landlock ABI that brought the protection
    const char* what;
    const char* arg;
};

inline void PrintTo(const DENIAL& d, std::ostream* os) { *os << d.name; }

// The attempts that must fail confined and succeed unconfined, at every level of the tests.
inline std::vector<DENIAL> outside_denials() {
    return {DENIAL{"ReadOutside", 1, "read", "{home}/secret.txt"},
            DENIAL{"WriteOutside", 1, "write", "{home}/new.txt"},
            DENIAL{"ListHome", 1, "list", "{home}"},
            DENIAL{"TcpConnect", 4, "connect", "{port}"},
            DENIAL{"TcpBind", 4, "bind", "-"},
            DENIAL{"AbstractSocket", 6, "abstract", "{abstract}"},
            DENIAL{"SignalOutside", 6, "signal", "{pid}"}};
}

}  // namespace nuvix_test

#endif
