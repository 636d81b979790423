/* The task of the start-up benchmark: no C library and linked static, so that its start is
 * the kernel's exec and nothing else. Its first act reads CLOCK_MONOTONIC with a raw system
 * call (no vDSO to find first); it then writes the stamp in nanoseconds to argv[1], through
 * a temporary name renamed over it, so that a reader never sees half of it. */
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>

#if defined(__x86_64__)
static long raw_syscall(long n, long a, long b, long c, long d) {
    long ret;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return ret;
}
__asm__(".text\n.global _start\n_start:\n xor %rbp, %rbp\n mov %rsp, %rdi\n and $-16, %rsp\n"
        " call stamp_main\n hlt\n");
#elif defined(__aarch64__)
static long raw_syscall(long n, long a, long b, long c, long d) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
__asm__(".text\n.global _start\n_start:\n mov x0, sp\n bl stamp_main\n brk #0\n");
#else
#error "the stamp task knows the system-call convention of x86-64 and AArch64 only"
#endif

static struct timespec stamp;

__attribute__((noreturn)) static void leave(int status) {
    for (;;) raw_syscall(SYS_exit_group, status, 0, 0, 0);
}

void stamp_main(long* stack) __attribute__((used, noreturn));
void stamp_main(long* stack) {
    raw_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&stamp, 0, 0);
    long argc = stack[0];
    char** argv = (char**)(stack + 1);
    if (argc < 2) leave(2);

    char text[24];
    int n = sizeof(text);
    text[--n] = '\n';
    unsigned long long ns = (unsigned long long)stamp.tv_sec * 1000000000ULL + (unsigned long long)stamp.tv_nsec;
    do {
        text[--n] = (char)('0' + ns % 10);
        ns /= 10;
    } while (ns && n > 0);

    char temp[4096];
    int len = 0;
    for (const char* p = argv[1]; *p && len < (int)sizeof(temp) - 5; p++) temp[len++] = *p;
    temp[len++] = '.';
    temp[len++] = 't';
    temp[len++] = 'm';
    temp[len++] = 'p';
    temp[len] = 0;
    long fd = raw_syscall(SYS_openat, AT_FDCWD, (long)temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) leave(3);
    if (raw_syscall(SYS_write, fd, (long)(text + n), sizeof(text) - n, 0) != (long)(sizeof(text) - n)) leave(4);
    raw_syscall(SYS_close, fd, 0, 0, 0);
    if (raw_syscall(SYS_renameat, AT_FDCWD, (long)temp, AT_FDCWD, (long)argv[1]) != 0) leave(5);
    leave(0);
}
