/*
 * Wraps POSIX and stdio file operations so that most failures come back as negative tdu_err values
 * and leave a record in the error ring. Public functions call the system directly or go through
 * shared helpers in the unnamed namespace, which report under the public caller's name. A failure
 * is recorded first with origin 1, and callers further up add context with origin 0 and hand the
 * code on. The state shared between calls is the table of line buffers, guarded by a mutex and
 * keyed by stream, so tdu_read_line_done has to run before a stream is closed.
 */
#include "foundation/tdu_file.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Reports with a message composed first, so that '%' in paths is never read
// as a format.
__attribute__((format(printf, 6, 7))) int32_t _report(int32_t code, int origin, const char* function,
                                                      const char* file, int line, const char* fmt, ...) {
    // Longer text is cut here at 2047 characters, and tdu_err_report then keeps only the first 255
    // in the record.
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    return tdu_err_report(code, function, file, line, origin, "%s", msg);
}

// TDU_HERE expands to three arguments: function, file and line. The code argument is evaluated
// before _report is entered, so tdu_err_from_errno() inside it still sees the errno of the failed
// call.
#define FILE_ERR(code, ...) _report((code), 1, TDU_HERE, __VA_ARGS__)
// Origin 0 marks added context: a trace dump prints this record and goes on to older ones, until
// it meets the thread's record with origin 1.
#define FILE_PASS(code, ...) _report((code), 0, TDU_HERE, __VA_ARGS__)
// The same on behalf of the public function `fn`.
#define FILE_ERR_AS(fn, code, ...) _report((code), 1, (fn), __FILE__, __LINE__, __VA_ARGS__)
#define FILE_PASS_AS(fn, code, ...) _report((code), 0, (fn), __FILE__, __LINE__, __VA_ARGS__)

// The mode counts only when flags contain O_CREAT. O_CLOEXEC is added here, so a program started
// by exec does not inherit the descriptor.
int _open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A write lock over the whole file, as an open-file-description lock wants it
// (l_pid must be 0).
struct flock _whole_file_write_lock() {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 reaches from l_start to the end of the file however far it grows, so even an empty
    // lock file is covered.
    fl.l_len = 0;
    return fl;
}

// Tries names folder/prefix<random>suffix until make() succeeds. make returns
// 0 when created, 1 when the name is taken, or an error (already reported).
template <typename Make>
int32_t _create_temp(const char* fn, char* buf, int32_t size, const char* prefix, const char* suffix,
                     const char* too_long, Make make) {
    // tdu_get_temp_dir cuts a path that does not fit and returns the cut length. A folder of 5000
    // characters comes back as 4095, which the 1024 limit below refuses, so a cut path is never
    // used.
    char folder[4096];
    int32_t n = tdu_get_temp_dir(folder, sizeof folder);
    if (n < 0) return FILE_PASS_AS(fn, n, "%s", "temp folder not available");
    if (n >= 1024) return FILE_ERR_AS(fn, TDU_ERR_SYSTEM, "%s", "temp folder path too long");
    if (!prefix) prefix = "";
    if (!suffix) suffix = "";
    for (int tries = 0; tries < 100000; tries++) {
        // Without a seed rand() gives the same sequence in every run, so names left by earlier
        // runs collide again. After 16 taken names in a row the clock picks a new sequence; this
        // reseeds rand() for the whole process.
        if (tries > 0 && tries % 16 == 0) srand(static_cast<unsigned>(tdu_mtime_ms()));
        int r = rand() & 0x7FFFFFFF;
        int len = snprintf(buf, size > 0 ? static_cast<size_t>(size) : 0, "%s%s%s%d%s", folder, "/", prefix,
                           r, suffix);
        // snprintf returns the length it needed without the terminator, so len equal to size is
        // already too long: 10 characters need a buffer of 11. The buffer is emptied so that the
        // caller is not left with a cut path.
        if (len < 0 || len >= size) {
            if (size > 0) buf[0] = 0;
            return FILE_ERR_AS(fn, TDU_ERR_ILLEGAL_ARGUMENT, "%s", too_long);
        }
        int32_t res = make(buf);
        if (res == 0) return 0;
        if (res < 0) return res;
    }
    return FILE_ERR_AS(fn, TDU_ERR_IO, "%s", "cannot create a temp folder");
}

// Removes everything inside the directory open as dfd (closed here). Entries
// are examined without following links and removed relative to their
// directory, so a link (or an entry swapped for one meanwhile) is never
// followed out of the tree.
int32_t _remove_content(int dfd, const std::string& shown) {
    // On success the stream owns dfd, and closedir closes it on each later exit. On failure dfd is
    // still ours and is closed by hand.
    DIR* d = fdopendir(dfd);
    if (!d) {
        int32_t e = FILE_ERR(tdu_err_from_errno(), "cannot open dir %s", shown.c_str());
        close(dfd);
        return e;
    }
    // Names are read first: removing while reading may skip entries on some
    // file systems.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns NULL both at the end and on an error, and leaves errno alone at the end.
        // Clearing errno before each call is what tells the two apart.
        errno = 0;
        struct dirent* ent = readdir(d);
        if (!ent) {
            if (errno != 0) {
                int32_t e = FILE_ERR(tdu_err_from_errno(), "%s", "cannot read dir");
                closedir(d);
                return e;
            }
            break;
        }
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        names.emplace_back(ent->d_name);
    }
    // This descriptor belongs to d, so closedir may come only after the last fstatat, openat and
    // unlinkat that use it.
    int fd = dirfd(d);
    int32_t result = 0;
    for (const std::string& name : names) {
        // The joined path serves messages only. The removal itself works with the bare name
        // relative to fd.
        std::string path = shown;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        struct stat st;
        // A link to a directory is not a directory here, so the link itself is unlinked. If
        // fstatat fails, the entry also goes to the plain unlinkat below, which then reports its
        // own errno.
        bool is_dir = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) {
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int32_t r = 0;
            if (sub < 0) {
                r = FILE_ERR(tdu_err_from_errno(), "cannot open dir %s", path.c_str());
            } else {
                // The recursive call closes sub whatever happens. One directory stays open per
                // level, so the depth of the tree is bounded by the process's descriptor limit.
                r = _remove_content(sub, path);
            }
            if (r < 0) {
                r = FILE_PASS(r, "cannot remove content of dir '%s'", path.c_str());
            } else if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
                r = FILE_ERR(tdu_err_from_errno(), "cannot remove dir '%s'", path.c_str());
            }
            if (r < 0) {
                // The first failure ends the work at this level and, through the negative result,
                // at each level above. What was removed before it stays removed.
                result = r;
                break;
            }
        } else if (unlinkat(fd, name.c_str(), 0) != 0) {
            result = FILE_ERR(tdu_err_from_errno(), "cannot remove '%s'", path.c_str());
            break;
        }
    }
    closedir(d);
    return result;
}

// The function and line come from the public caller, so the record names that caller. The error
// codes are 32-bit negatives and keep their value when widened to int64_t.
int64_t _file_size(const char* path, const char* function, int line) {
    struct stat st;
    if (stat(path, &st) != 0) {
        // tdu_err_from_sys has no case for ENOENT and would return it in the errno domain, so it
        // is mapped to TDU_ERR_FILE_NOT_FOUND here.
        if (errno == ENOENT)
            return _report(TDU_ERR_FILE_NOT_FOUND, 1, function, __FILE__, line, "%s", "no file to stat");
        return _report(tdu_err_from_errno(), 1, function, __FILE__, line, "%s", "file stat error");
    }
    // A directory or device gives this code without a record in the ring.
    if (!S_ISREG(st.st_mode)) return TDU_ERR_ILLEGAL_STATE;
    return st.st_size;
}

// Repeats a read or write (step(done) -> the call's result) until n bytes
// are through or a call transfers nothing; EINTR is retried at once, EAGAIN
// after a yield.
template <typename Step> int32_t _fd_fully(const char* fn, int32_t n, const char* failure, Step step) {
    if (n < 0) return FILE_ERR_AS(fn, TDU_ERR_ILLEGAL_ARGUMENT, "%s", "negative size not allowed");
    int32_t done = 0;
    while (done < n) {
        ssize_t r = step(done);
        if (r > 0) {
            // A call is asked for at most n - done bytes, so r fits in 32 bits and done cannot
            // pass n.
            done += static_cast<int32_t>(r);
        } else if (r == 0) {
            // Reading ends here at end of file, so a result below n means the input was shorter
            // and is not an error. With 100 bytes asked and 60 available, the steps transfer 60,
            // then 0, and 60 is returned.
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            tdu_thread_yield();
        } else {
            return FILE_ERR_AS(fn, tdu_err_from_errno(), "%s", failure);
        }
    }
    return done;
}

// Line buffers of tdu_read_line, one per stream.
struct _line_buf {
    char* data = nullptr;
    size_t cap = 0;
};
std::mutex _line_mutex;
// Created under _line_mutex by the first _take_line_buf and kept from then on. _keep_line_buf
// relies on that and does not check for null.
std::unordered_map<FILE*, _line_buf>* _line_bufs = nullptr;

// Taking removes the entry, so the caller owns the buffer and getline can reallocate it without
// the mutex being held. A stream without an entry yields a null buffer, which getline and free
// both accept.
_line_buf _take_line_buf(FILE* stream) {
    std::lock_guard<std::mutex> g(_line_mutex);
    if (!_line_bufs) _line_bufs = new std::unordered_map<FILE*, _line_buf>();
    auto it = _line_bufs->find(stream);
    if (it == _line_bufs->end()) return _line_buf{};
    _line_buf b = it->second;
    _line_bufs->erase(it);
    return b;
}

void _keep_line_buf(FILE* stream, _line_buf b) {
    std::lock_guard<std::mutex> g(_line_mutex);
    (*_line_bufs)[stream] = b;
}

} // namespace

// ---- directories and temporary items ------------------------------------------

int32_t tdu_mkdir(const char* path) {
    if (mkdir(path, 0700) != 0) return FILE_ERR(tdu_err_from_errno(), "cannot create dir '%s'", path);
    return 0;
}

// Returns the number of characters copied, without the terminator. For "/var/tmp" and a size of 5
// it writes "/var" and returns 4, so a result of size - 1 may mean the path was cut. With a size
// of 0 or less nothing is written.
int32_t tdu_get_temp_dir(char* buf, int32_t size) {
    // Linux has no per-user temporary folder of its own; TMPDIR is often
    // unset, and then the system's "/tmp" is the folder.
    std::string dir;
    const char* env = getenv("TMPDIR");
    if (!env) {
        dir = "/tmp";
    } else {
        dir = env;
        if (dir.empty() || dir == "/")
            return FILE_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "bad TMPDIR environment variable");
        // _create_temp adds its own separator, so "/var/tmp/" becomes "/var/tmp". Only one slash
        // is dropped.
        if (dir.back() == '/') dir.pop_back();
    }
    if (size <= 0) return 0;
    size_t n = dir.size() < static_cast<size_t>(size) - 1 ? dir.size() : static_cast<size_t>(size) - 1;
    memcpy(buf, dir.data(), n);
    buf[n] = 0;
    return static_cast<int32_t>(n);
}

int32_t tdu_create_temp_file(char* buf, int32_t size, const char* prefix, const char* suffix) {
    return _create_temp(__func__, buf, size, prefix, suffix, "temp file path too long",
                        [](const char* path) -> int32_t {
                            // O_EXCL makes the test for a taken name and the creation one step, so
                            // two processes cannot both get the same file. The descriptor is
                            // closed at once; the caller receives the path alone, in buf.
                            int fd = _open_retry(path, O_RDWR | O_CREAT | O_EXCL, 0600);
                            if (fd >= 0) {
                                close(fd);
                                return 0;
                            }
                            if (errno == EEXIST) return 1;
                            return FILE_ERR_AS("tdu_create_temp_file", tdu_err_from_errno(),
                                               "cannot create temp file '%s'", path);
                        });
}

int32_t tdu_create_temp_dir(char* buf, int32_t size, const char* prefix, const char* suffix) {
    return _create_temp(
        __func__, buf, size, prefix, suffix, "temp dir path too long", [](const char* path) -> int32_t {
            struct stat st;
            // lstat also finds a dangling link as a taken name. Checking first keeps an ordinary
            // collision out of the error ring, since tdu_mkdir reports each failure.
            if (lstat(path, &st) == 0) return 1;
            int32_t r = tdu_mkdir(path);
            if (r == 0) return 0;
            // Another process may create the name between lstat and mkdir. tdu_err_from_sys turns
            // EEXIST into this code, and the next name is tried.
            if (r == TDU_ERR_FILE_EXISTS) return 1;
            return FILE_PASS_AS("tdu_create_temp_dir", r, "cannot create temp folder '%s'", path);
        });
}

const char* tdu_path_separator() {
    return "/";
}

// ---- moving, copying, removing, enumerating -----------------------------------

int32_t tdu_move_file(const char* from, const char* to) {
    // rename replaces an existing target in one step. It does not work across file systems; that
    // case comes back as an error, with no fallback to copying.
    if (rename(from, to) != 0) return FILE_ERR(tdu_err_from_errno(), "cannot rename '%s' to '%s'", from, to);
    return 0;
}

int32_t tdu_copy_file(const char* from, const char* to) {
    FILE* in = fopen(from, "rbe");
    // Failures in this function return a bare -1 and leave no record in the ring.
    if (!in) return -1;
    FILE* out = fopen(to, "wbe");
    if (!out) {
        fclose(in);
        return -1;
    }
    char block[4096];
    int32_t result = 0;
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in);
        if (n > 0 && fwrite(block, 1, n, out) != n) {
            result = -1;
            break;
        }
        // fread returns less than a full block only at end of file or on an error, and ferror
        // separates the two. A file of exactly 4096 bytes takes a second pass that reads 0.
        if (n < sizeof block) {
            if (ferror(in)) result = -1;
            break;
        }
    }
    fclose(in);
    // Data still buffered is written by fclose: its failure is a failed copy.
    if (fclose(out) != 0) result = -1;
    return result;
}

int32_t tdu_remove_file(const char* path) {
    if (remove(path) != 0) return FILE_ERR(tdu_err_from_errno(), "cannot remove '%s'", path);
    return 0;
}

int32_t tdu_remove_dir(const char* path, bool recursive) {
    if (recursive) {
        // O_NOFOLLOW makes a recursive removal fail when the path itself is a link, so the content
        // of the link's target is left alone.
        int fd = _open_retry(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        int32_t r;
        if (fd < 0) {
            r = FILE_ERR(tdu_err_from_errno(), "cannot open dir %s", path);
        } else {
            r = _remove_content(fd, path);
        }
        if (r < 0) return FILE_PASS(r, "cannot remove content of dir '%s'", path);
    }
    // rmdir removes only an empty directory, so the content has to be gone first; without
    // recursive, a filled directory is an error.
    if (rmdir(path) != 0) return FILE_ERR(tdu_err_from_errno(), "cannot remove dir '%s'", path);
    return 0;
}

int32_t tdu_enum_files(const char* path, int32_t (*fn)(const char* name, void* ctx), void* ctx) {
    DIR* d = opendir(path);
    if (!d) return FILE_ERR(tdu_err_from_errno(), "cannot open dir %s", path);
    int32_t result = 0;
    for (;;) {
        errno = 0;
        struct dirent* ent = readdir(d);
        if (!ent) {
            if (errno != 0) result = FILE_ERR(tdu_err_from_errno(), "%s", "cannot read dir");
            break;
        }
        // The handler returns 0 to go on, a positive value to stop with that value as the result,
        // or a negative error to stop with a failure. It also receives "." and "..", and the name
        // is valid only during the call.
        int32_t r = fn(ent->d_name, ctx);
        if (r > 0) {
            result = r;
            break;
        }
        if (r < 0) {
            result = FILE_PASS(r, "%s", "error in the dir enum handler");
            break;
        }
    }
    closedir(d);
    return result;
}

// ---- kinds, sizes, times ---------------------------------------------------------

bool tdu_file_exists(const char* path) {
    struct stat st;
    // stat follows links, so a dangling link counts as missing, as does a path that cannot be
    // examined.
    return stat(path, &st) == 0;
}

bool tdu_is_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool tdu_is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool tdu_is_symlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool tdu_is_special_file(const char* path) {
    struct stat st;
    // lstat examines the path itself, so a link to a FIFO or socket gives false.
    return lstat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

int tdu_open_regular_file(const char* path, int64_t* size) {
    // Non-blocking: opening a FIFO would otherwise wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? TDU_ERR_FILE_NOT_FOUND : tdu_err_from_errno();
    struct stat st;
    // The check runs on the open descriptor, so the file examined is the file returned, even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // close may change errno, so the value left by fstat is put back for the caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return TDU_ERR_ILLEGAL_STATE;
    }
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted only for the open; the caller gets a descriptor with ordinary blocking
    // reads.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size) *size = st.st_size;
    return fd;
}

int64_t tdu_get_file_size(const char* path) {
    return _file_size(path, __func__, __LINE__);
}

int32_t tdu_get_file_size_32(const char* path) {
    int64_t n = _file_size(path, __func__, __LINE__);
    if (n < 0) return static_cast<int32_t>(n);
    // A larger size would read as a negative value, that is as an error.
    if (n > INT32_MAX) return FILE_ERR(TDU_ERR_OVERFLOW, "file '%s' too large for a 32-bit size", path);
    return static_cast<int32_t>(n);
}

int64_t tdu_file_mtime_ms(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    // Whole seconds scaled to milliseconds, so two changes within one second give the same value.
    // A result of 0 also stands for a failed stat.
    return static_cast<int64_t>(st.st_mtime) * 1000;
}

double tdu_disk_free_bytes(const char* path) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Multiplying as doubles avoids integer overflow.
    return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
}

// ---- reading and writing --------------------------------------------------------

int32_t tdu_fread_fully_32(FILE* stream, void* buf, int32_t n) {
    if (n < 0) return FILE_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "negative size not allowed");
    int64_t r = tdu_fread_fully_64(stream, buf, n);
    // The result is at most n or a 32-bit error code, so the cast loses nothing.
    return static_cast<int32_t>(r);
}

int64_t tdu_fread_fully_64(FILE* stream, void* buf, int64_t n) {
    if (n < 0) return FILE_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "negative size not allowed");
    char* p = static_cast<char*>(buf);
    int64_t done = 0;
    while (done < n) {
        // One fread asks for at most 0x10000000 bytes. A request for 0x18000000 is made as
        // 0x10000000 and then 0x8000000.
        int64_t want = n - done < 0x10000000 ? n - done : 0x10000000;
        size_t got = fread(p + done, 1, static_cast<size_t>(want), stream);
        // Counted before the error check, so bytes that arrived ahead of an interruption are kept
        // and the retry goes on behind them.
        done += static_cast<int64_t>(got);
        if (static_cast<int64_t>(got) < want) {
            if (ferror(stream)) {
                if (errno == EINTR) {
                    // The error flag stays set until cleared, and a later short read would be
                    // taken for a new failure.
                    clearerr(stream);
                    continue;
                }
                return FILE_ERR(tdu_err_from_errno(), "%s", "failed to read data from file");
            }
            if (feof(stream)) break;
        }
    }
    return done;
}

int32_t tdu_read_fully_32(int fd, void* buf, int32_t n) {
    char* p = static_cast<char*>(buf);
    return _fd_fully(__func__, n, "failed to read from file descriptor",
                     [&](int32_t done) { return read(fd, p + done, static_cast<size_t>(n - done)); });
}

int32_t tdu_write_fully_32(int fd, const void* data, int32_t n) {
    const char* p = static_cast<const char*>(data);
    return _fd_fully(__func__, n, "failed to write to file descriptor",
                     [&](int32_t done) { return write(fd, p + done, static_cast<size_t>(n - done)); });
}

int64_t tdu_ftell(FILE* stream) {
    off_t pos = ftello(stream);
    if (pos < 0) return FILE_ERR(tdu_err_from_errno(), "%s", "ftello()");
    return pos;
}

int32_t tdu_fseek(FILE* stream, int64_t offset, int whence) {
    if (fseeko(stream, static_cast<off_t>(offset), whence) != 0)
        return FILE_ERR(tdu_err_from_errno(), "%s", "fseeko()");
    return 0;
}

// Moves to the end, reads the offset and goes back: at position 10 of a 100-byte file it returns
// 100 and leaves the position at 10. The stream must be seekable; a pipe already fails at the
// first tdu_ftell.
int64_t tdu_fsize(FILE* stream) {
    int64_t pos = tdu_ftell(stream);
    if (pos < 0) return FILE_PASS(static_cast<int32_t>(pos), "%s", "cannot read current file postion");
    int32_t r = tdu_fseek(stream, 0, SEEK_END);
    if (r < 0) return FILE_PASS(r, "%s", "cannot move to end of file");
    int64_t size = tdu_ftell(stream);
    if (size < 0) return FILE_PASS(static_cast<int32_t>(size), "%s", "cannot read current file postion");
    r = tdu_fseek(stream, pos, SEEK_SET);
    if (r < 0) return FILE_PASS(r, "%s", "cannot move to initial file position");
    return size;
}

int32_t tdu_truncate_file(const char* path, int64_t size) {
    // A size beyond the current end extends the file with zero bytes.
    if (truncate(path, static_cast<off_t>(size)) != 0) {
        if (errno == ENOSPC)
            return FILE_ERR(TDU_ERR_NO_SPACE, "cannot resize file %s: device out of space", path);
        return FILE_ERR(tdu_err_from_errno(), "cannot truncate file %s", path);
    }
    return 0;
}

// The line belongs to the stream's buffer: it is valid until the next tdu_read_line or
// tdu_read_line_done on that stream, and the caller must not free it.
int64_t tdu_read_line(FILE* stream, const char** line, size_t* raw_len) {
    _line_buf b = _take_line_buf(stream);
    ssize_t n = getline(&b.data, &b.cap, stream);
    if (n < 0) {
        // At end of file or on an error the buffer is freed and not put back, so a stream read to
        // its end leaves no entry behind.
        free(b.data);
        if (line) *line = nullptr;
        if (raw_len) *raw_len = 0;
        return -1;
    }
    _keep_line_buf(stream, b);
    if (line) *line = b.data;
    if (raw_len) *raw_len = static_cast<size_t>(n);
    // Only the returned length leaves out the line ending; the text still has it. "ab\r\n" gives 2
    // with raw_len 4, and an empty line gives 0, distinct from -1 at the end.
    while (n > 0 && (b.data[n - 1] == '\n' || b.data[n - 1] == '\r'))
        n--;
    return n;
}

void tdu_read_line_done(FILE* stream) {
    // Needed when reading stops before the end. The table is keyed by the FILE address, which a
    // later fopen may reuse, so call this before fclose. Without a kept buffer it does nothing.
    free(_take_line_buf(stream).data);
}

// ---- paths ---------------------------------------------------------------------

const char* tdu_path_basename(const char* path) {
    if (!path) return nullptr;
    const char* s = strrchr(path, '/');
    // The result points into path and lives as long as it does. "a/b" gives "b", and a path ending
    // in a slash gives an empty string.
    return s ? s + 1 : path;
}

const char* tdu_path_extension(const char* path) {
    if (!path) return nullptr;
    const char* s = strrchr(path, '.');
    // The text behind the last dot, as a pointer into path: "x.tar.gz" gives "gz". A path without
    // a dot gives null, one ending in a dot an empty string.
    return s ? s + 1 : nullptr;
}

// ---- lock files --------------------------------------------------------------------

tdu_lock_file* tdu_lock_file_open(const char* path, int32_t* err) {
    if (err) *err = 0;
    int fd = _open_retry(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
        int32_t e = FILE_ERR(tdu_err_from_errno(), "%s", "tdu_lock_file_open: open error");
        if (err) *err = e;
        return nullptr;
    }
    struct flock fl = _whole_file_write_lock();
    int r;
    do {
        // The lock belongs to this open file description, so a second open of the same path
        // conflicts even within one process. F_OFD_SETLK does not wait for a holder.
        r = fcntl(fd, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved because close may change errno before it is examined.
        int e = errno;
        close(fd);
        // Null with *err still 0 means the lock is taken, which is no failure and is not reported.
        // A caller that must tell this from an error has to pass err.
        if (e == EAGAIN || e == EACCES) return nullptr; // held by someone else
        int32_t code = FILE_ERR(tdu_err_from_sys(e), "%s", "tdu_lock_file_open: open error");
        if (err) *err = code;
        return nullptr;
    }
    auto* lock = static_cast<tdu_lock_file*>(malloc(sizeof(tdu_lock_file)));
    if (!lock) {
        close(fd);
        int32_t code = FILE_ERR(TDU_ERR_SYSTEM, "%s", "tdu_lock_file_open: cannot allocate handle");
        if (err) *err = code;
        return nullptr;
    }
    lock->fd = fd;
    return lock;
}

void tdu_lock_file_close(tdu_lock_file* lock) {
    if (!lock) return;
    // Closing the last descriptor of the open file description releases the lock. The file itself
    // stays on disk, so its presence alone does not mean it is locked.
    close(lock->fd);
    free(lock);
}

int32_t tdu_lock_file_test(const char* path) {
    int fd = _open_retry(path, O_RDONLY, 0);
    if (fd < 0) {
        // A file that does not exist cannot be locked, so the answer is 0, the same as for an
        // unlocked file.
        if (errno == ENOENT) return 0;
        return FILE_ERR(tdu_err_from_errno(), "%s", "tdu_lock_file_test: open error");
    }
    struct flock fl = _whole_file_write_lock();
    int r;
    do {
        // Only asks, and takes no lock. The kernel overwrites fl with a conflicting lock, or sets
        // l_type to F_UNLCK if there is none; asking for a write lock makes read locks count as
        // conflicts too. The answer may be outdated as soon as it is returned.
        r = fcntl(fd, F_OFD_GETLK, &fl);
    } while (r != 0 && errno == EINTR);
    int32_t result = 0;
    if (r != 0) {
        result = FILE_ERR(tdu_err_from_errno(), "%s", "tdu_lock_file_test: fcntl error");
    } else {
        result = fl.l_type != F_UNLCK ? 1 : 0;
    }
    close(fd);
    return result;
}
