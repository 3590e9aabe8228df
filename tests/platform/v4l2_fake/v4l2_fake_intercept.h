/* The seam between the C library's entry points (v4l2_fake_interpose.c)
 * and the fake's core (v4l2_fake.cpp). Each function serves a fake device
 * and otherwise calls the C library function named by `real`. */
#ifndef MIREVO_V4L2_FAKE_INTERCEPT_H
#define MIREVO_V4L2_FAKE_INTERCEPT_H

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pollfd;

int _v4l2_fake_open(const char* real, const char* path, int flags, mode_t mode);
int _v4l2_fake_openat(const char* real, int dirfd, const char* path, int flags, mode_t mode);
int _v4l2_fake_close(int fd);
int _v4l2_fake_ioctl(int fd, unsigned long request, void* arg);
void* _v4l2_fake_mmap(const char* real, void* addr, size_t length, int prot, int flags, int fd, long offset);
int _v4l2_fake_poll(struct pollfd* fds, unsigned long nfds, int timeout);
int _v4l2_fake_stat(const char* real, const char* path, struct stat* st);
int _v4l2_fake_fstat(const char* real, int fd, struct stat* st);
FILE* _v4l2_fake_fopen(const char* real, const char* path, const char* mode);

#ifdef __cplusplus
}
#endif

#endif
