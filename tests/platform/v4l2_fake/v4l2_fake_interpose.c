/* The C library entry points that the fake device takes over. Written in C
 * so that each definition matches the C library's own declaration; the work
 * is done in v4l2_fake.cpp. The 64-bit variants share the layout of the plain
 * ones on the 64-bit targets this runs on. */
#include "v4l2_fake_intercept.h"

#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#ifndef O_TMPFILE
#define O_TMPFILE (020000000 | O_DIRECTORY) /* a GNU flag; its value on Linux */
#endif

_Static_assert(sizeof(off_t) == 8 && sizeof(long) == 8, "the fake serves 64-bit programs only");

static mode_t _mode_of(int flags, va_list ap) {
    /* The mode argument exists only when a file may be created. */
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
    return 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = _mode_of(flags, ap);
    va_end(ap);
    return _v4l2_fake_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = _mode_of(flags, ap);
    va_end(ap);
    return _v4l2_fake_open("open64", path, flags, mode);
}

int __open_2(const char* path, int flags) {
    return _v4l2_fake_open("__open_2", path, flags, 0);
}

int __open64_2(const char* path, int flags) {
    return _v4l2_fake_open("__open64_2", path, flags, 0);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = _mode_of(flags, ap);
    va_end(ap);
    return _v4l2_fake_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = _mode_of(flags, ap);
    va_end(ap);
    return _v4l2_fake_openat("openat64", dirfd, path, flags, mode);
}

int close(int fd) {
    return _v4l2_fake_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return _v4l2_fake_ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return _v4l2_fake_mmap("mmap", addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return _v4l2_fake_mmap("mmap64", addr, length, prot, flags, fd, offset);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    return _v4l2_fake_poll(fds, nfds, timeout);
}

int stat(const char* path, struct stat* st) {
    return _v4l2_fake_stat("stat", path, st);
}

int stat64(const char* path, struct stat* st) {
    return _v4l2_fake_stat("stat64", path, st);
}

int fstat(int fd, struct stat* st) {
    return _v4l2_fake_fstat("fstat", fd, st);
}

int fstat64(int fd, struct stat* st) {
    return _v4l2_fake_fstat("fstat64", fd, st);
}

FILE* fopen(const char* path, const char* mode) {
    return _v4l2_fake_fopen("fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    return _v4l2_fake_fopen("fopen64", path, mode);
}
