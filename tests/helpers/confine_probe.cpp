// Tries what a confined program must not do, and says what happened, for the confinement
// tests. Each argument pair is one attempt; for each a line "ok" or "denied ERRNO" goes to
// standard output, and the exit status is 0 once every attempt has been made:
//   read FILE        open FILE and read a byte
//   write FILE       create FILE and write a line
//   list DIR         open DIR and read its entries
//   connect PORT     TCP connection to 127.0.0.1:PORT
//   bind -           bind a TCP socket to 127.0.0.1, any port
//   abstract NAME    connect to the abstract UNIX stream socket NAME
//   signal PID       send SIGUSR1 to PID
//   link FILE        make a hard link to FILE named "linked" in the working directory
//   symlink FILE     make a symbolic link to FILE named "linked" in the working directory
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int try_read(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char c;
    int err = read(fd, &c, 1) < 0 ? errno : 0;
    close(fd);
    return err;
}

static int try_write(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = write(fd, "written\n", 8) < 0 ? errno : 0;
    close(fd);
    return err;
}

static int try_list(const char* path) {
    DIR* d = opendir(path);
    if (!d) return errno;
    errno = 0;
    while (readdir(d)) {
    }
    int err = errno;
    closedir(d);
    return err;
}

static int tcp_socket_to(struct sockaddr_in& addr, int port) {
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

static int try_connect(const char* port) {
    struct sockaddr_in addr;
    int fd = tcp_socket_to(addr, atoi(port));
    if (fd < 0) return errno;
    int err = connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ? errno : 0;
    close(fd);
    return err;
}

static int try_bind() {
    struct sockaddr_in addr;
    int fd = tcp_socket_to(addr, 0);
    if (fd < 0) return errno;
    int err = bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ? errno : 0;
    close(fd);
    return err;
}

static int try_abstract(const char* name) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    size_t len = strlen(name);
    if (len > sizeof(addr.sun_path) - 1) return ENAMETOOLONG;
    memcpy(addr.sun_path + 1, name, len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    socklen_t addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len);
    int err = connect(fd, (struct sockaddr*)&addr, addr_len) != 0 ? errno : 0;
    close(fd);
    return err;
}

static int attempt(const char* what, const char* arg) {
    if (!strcmp(what, "read")) return try_read(arg);
    if (!strcmp(what, "write")) return try_write(arg);
    if (!strcmp(what, "list")) return try_list(arg);
    if (!strcmp(what, "connect")) return try_connect(arg);
    if (!strcmp(what, "bind")) return try_bind();
    if (!strcmp(what, "abstract")) return try_abstract(arg);
    if (!strcmp(what, "link")) return link(arg, "linked") != 0 ? errno : 0;
    if (!strcmp(what, "symlink")) return symlink(arg, "linked") != 0 ? errno : 0;
    if (!strcmp(what, "signal")) return kill(atoi(arg), SIGUSR1) != 0 ? errno : 0;
    fprintf(stderr, "confine_probe: unknown attempt %s\n", what);
    exit(2);
}

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        int err = attempt(argv[i], argv[i + 1]);
        if (err) {
            printf("denied %d\n", err);
        } else {
            printf("ok\n");
        }
    }
    return 0;
}
