// Files: directories, temporary items, moving, copying and removing,
// enumeration, kinds and sizes, whole reads and writes, stream positions,
// line reading, path pieces and lock files.
//
// Every function returns 0 (or a count or size) on success and a negative
// error value on failure, reported into the error ring unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- directories and temporary items ------------------------------------------
// Creates a directory with mode 0700.
int32_t tdu_mkdir(const char* path);
// The per-user temporary folder without a trailing '/': TMPDIR (one trailing
// '/' removed), or "/tmp" when TMPDIR is not set. Returns the length stored
// (the text is cut to size - 1). An empty TMPDIR or one that is just "/" is
// -1030.
int32_t tdu_get_temp_dir(char* buf, int32_t size);
// Creates a new, empty file (mode 0600) named folder/prefix<number>suffix in
// the temporary folder and stores its path in buf.
int32_t tdu_create_temp_file(char* buf, int32_t size, const char* prefix, const char* suffix);
// The same for a folder (mode 0700).
int32_t tdu_create_temp_dir(char* buf, int32_t size, const char* prefix, const char* suffix);
const char* tdu_path_separator();

// ---- moving, copying, removing, enumerating -----------------------------------
int32_t tdu_move_file(const char* from, const char* to);
// 0 or -1 (not reported).
int32_t tdu_copy_file(const char* from, const char* to);
int32_t tdu_remove_file(const char* path);
// With recursive set, the content goes first. Symbolic links inside the tree
// are removed as links and never followed; a path that is itself a symbolic
// link is not descended into.
int32_t tdu_remove_dir(const char* path, bool recursive);
// Calls fn(name, ctx) for every entry ("." and ".." included) in directory
// order. A non-zero result of fn stops the walk: a positive one is returned
// unchanged, a negative one is passed on.
int32_t tdu_enum_files(const char* path, int32_t (*fn)(const char* name, void* ctx), void* ctx);

// ---- kinds, sizes, times ---------------------------------------------------------
bool tdu_file_exists(const char* path);
bool tdu_is_file(const char* path);
bool tdu_is_dir(const char* path);
bool tdu_is_symlink(const char* path);
// FIFO, character device or socket.
bool tdu_is_special_file(const char* path);
// -1028 for a missing file, -1032 (not reported) for a path that is not a
// regular file.
int64_t tdu_get_file_size(const char* path);
// As above; a size that does not fit in 31 bits is -1037.
int32_t tdu_get_file_size_32(const char* path);
// Opens path for reading only when it is a regular file (a symbolic link to
// one counts), without waiting on a FIFO or touching a device: a descriptor
// (close-on-exec, reads blocking as usual) with the file's size in *size
// (when asked), or -1028 for a missing file, the system error of the open,
// or -1032 (not reported) for anything but a regular file. Nothing is
// reported; errno stays that of the failure.
int tdu_open_regular_file(const char* path, int64_t* size);
// Modification time in milliseconds since 1970 (whole seconds), 0 on failure.
int64_t tdu_file_mtime_ms(const char* path);
// Bytes available to the user on the volume of path, -1 on failure.
double tdu_disk_free_bytes(const char* path);

// ---- reading and writing --------------------------------------------------------
// Reads until n bytes are read or the end of the file; returns the count.
int32_t tdu_fread_fully_32(FILE* stream, void* buf, int32_t n);
int64_t tdu_fread_fully_64(FILE* stream, void* buf, int64_t n);
// The same on a descriptor; EINTR and EAGAIN are retried.
int32_t tdu_read_fully_32(int fd, void* buf, int32_t n);
int32_t tdu_write_fully_32(int fd, const void* data, int32_t n);
int64_t tdu_ftell(FILE* stream);
int32_t tdu_fseek(FILE* stream, int64_t offset, int whence);
int64_t tdu_fsize(FILE* stream);
int32_t tdu_truncate_file(const char* path, int64_t size);
// The next line of stream: *line points into a buffer kept for the stream (not
// terminated, valid until the next tdu_read_line or tdu_read_line_done on that
// stream); *raw_len receives the length with the line end. Returns the length
// without every trailing '\r' and '\n', or -1 at the end of the stream (line
// set to NULL, the buffer released).
int64_t tdu_read_line(FILE* stream, const char** line, size_t* raw_len);
// Releases the line buffer kept for stream, for a reader that stops before
// the end.
void tdu_read_line_done(FILE* stream);

// ---- paths ---------------------------------------------------------------------
// Just after the last '/' (path itself when there is none; NULL for NULL).
const char* tdu_path_basename(const char* path);
// Just after the last '.' anywhere in path, or NULL when there is none.
const char* tdu_path_extension(const char* path);

// ---- lock files --------------------------------------------------------------------
// A lock file marks a directory as being written. The writer's exclusive lock
// is an open-file-description lock, so that tdu_lock_file_test sees it from
// this process (through any other descriptor) and from any other process, and
// closing some other descriptor of the file never drops it.
struct tdu_lock_file {
    int fd;
};

// Opens (creating with mode 0666) and locks path. NULL with *err = 0 when the
// file is already locked; NULL with *err set to the reported error otherwise.
tdu_lock_file* tdu_lock_file_open(const char* path, int32_t* err);
// Releases the lock, closes the descriptor and frees the handle.
void tdu_lock_file_close(tdu_lock_file* lock);
// 1 when someone holds a lock on path, 0 when not (or when there is no file),
// or an error.
int32_t tdu_lock_file_test(const char* path);
