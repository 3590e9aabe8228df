#include "app/migration_manager.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_file.hpp"
#include "library/mlib_dir.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t COPY_BLOCK = 1 << 20;

void _log_errno(const char* what, const std::string& a, const std::string& b, int err) {
    if (b.empty())
        tdu_log("MigrationManager", TDU_LOG_WARNING, "MigrationManager: %s '%s': %s", what, a.c_str(),
                strerror(err));
    else
        tdu_log("MigrationManager", TDU_LOG_WARNING, "MigrationManager: %s '%s' to '%s': %s", what, a.c_str(),
                b.c_str(), strerror(err));
}

// mkdir -p; an error is left to whoever uses the folder.
void _make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return;
        }
    }
}

bool _exists_no_follow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int32_t _collect(const char* name, void* ctx) {
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
    return 0;
}

// The names in folder without "." and ".."; false when it cannot be listed.
bool _list(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    if (tdu_enum_files(folder.c_str(), _collect, &names) < 0) {
        names.clear();
        return false;
    }
    return true;
}

// Removes a file, a link or a whole tree (links are never followed).
int32_t _remove_item(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return tdu_err_from_errno();
    if (S_ISDIR(st.st_mode)) return tdu_remove_dir(path.c_str(), true);
    return tdu_remove_file(path.c_str());
}

// The copy keeps the original's times (a failure only loses the times).
void _set_times(const std::string& path, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies one regular file into a new file to; its data is on disk when
// this returns 0. errno-style result.
int _copy_file(const std::string& from, const std::string& to, const struct stat& st) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    std::vector<char> block(COPY_BLOCK);
    int err = 0;
    for (;;) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (tdu_write_fully_32(out, block.data(), static_cast<int32_t>(n)) != n) {
            err = errno ? errno : EIO;
            break;
        }
    }
    if (err == 0 && fchmod(out, st.st_mode & 07777) != 0) err = errno;
    if (err == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
    }
    // The original goes away after this: the copy must be on disk first.
    if (err == 0 && fsync(out) != 0) err = errno;
    if (close(out) != 0 && err == 0) err = errno;
    close(in);
    return err;
}

// Copies the item from to the new path to (folders with their content,
// links as links). errno-style result; what was made is left for the caller
// to remove.
int _copy_item(const std::string& from, const std::string& to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) return _copy_file(from, to, st);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(from.c_str(), target.data(), target.size() - 1);
        if (n < 0) return errno;
        target[static_cast<size_t>(n)] = 0;
        if (symlink(target.data(), to.c_str()) != 0) return errno;
        _set_times(to, st);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(to.c_str(), 0700) != 0) return errno;
        std::vector<std::string> names;
        if (!_list(from, names)) return errno ? errno : EIO;
        for (const std::string& name : names) {
            int err = _copy_item(from + "/" + name, to + "/" + name);
            if (err != 0) return err;
        }
        if (chmod(to.c_str(), st.st_mode & 07777) != 0) return errno;
        _set_times(to, st);
        return 0;
    }
    // Devices, pipes and sockets are not media; they stay where they are.
    return ENOTSUP;
}

std::string _last_component(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return tdu_path_basename(p.c_str());
}

} // namespace

int32_t migration_move_item(const std::string& from, const std::string& to) {
    // rename() would replace a file that appeared at to since the caller
    // looked; the kernel refuses that with RENAME_NOREPLACE. A file system
    // without it gets the plain rename after one more look.
    int err = 0;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (_exists_no_follow(to)) {
            err = EEXIST;
        } else {
            if (rename(from.c_str(), to.c_str()) == 0) return 0;
            err = errno;
        }
    }
    if (err != EXDEV) {
        _log_errno("cannot move", from, to, err);
        return tdu_err_from_sys(err);
    }
    // Another file system: rename cannot cross it.
    if (_exists_no_follow(to)) {
        _log_errno("cannot move", from, to, EEXIST);
        return tdu_err_from_sys(EEXIST);
    }
    err = _copy_item(from, to);
    if (err != 0) {
        _log_errno("cannot copy", from, to, err);
        // Only what this copy made is removed: to did not exist before.
        if (_exists_no_follow(to)) _remove_item(to);
        return tdu_err_from_sys(err);
    }
    if (_remove_item(from) < 0)
        tdu_log("MigrationManager", TDU_LOG_WARNING,
                "MigrationManager: copied '%s' to '%s' but cannot remove all of the original", from.c_str(),
                to.c_str());
    return 0;
}

MigrationManager::MigrationManager() {
    char* videos = _mlib_videos_dir();
    std::string movies = videos ? videos : "";
    free(videos);
    while (movies.size() > 1 && movies.back() == '/')
        movies.pop_back();
    // Without a home folder there is no videos folder to look in.
    if (movies.empty()) return;
    _tandrelURL = movies + "/Tandrel";
    _mirevoURL = movies + "/Mirevo";
    _kalvexURL = movies + "/Kalvex";
    _make_dirs(_tandrelURL);
}

bool MigrationManager::scan() const {
    if (_mirevoURL.empty()) return false;
    return tdu_file_exists(_mirevoURL.c_str()) || tdu_file_exists(_kalvexURL.c_str());
}

void MigrationManager::exec(time_t now) {
    _migrationURL.clear();
    if (_tandrelURL.empty()) return;
    struct tm local;
    char stamp[64];
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local) == 0)
        snprintf(stamp, sizeof stamp, "%lld", static_cast<long long>(now));
    std::string parent = _tandrelURL + "/Migration";
    _make_dirs(parent);
    // The folder is claimed with an exclusive mkdir, so a second migration in
    // the same second gets a folder of its own instead of colliding with the
    // first one's archived folders.
    for (int n = 1; n < 1000; ++n) {
        std::string candidate = parent + "/" + stamp;
        if (n > 1) candidate += " (" + std::to_string(n) + ")";
        if (mkdir(candidate.c_str(), 0777) == 0) {
            _migrationURL = candidate;
            break;
        }
        if (errno != EEXIST) {
            _log_errno("cannot create the archive folder", candidate, "", errno);
            break;
        }
    }
    move(_mirevoURL);
    move(_kalvexURL);
}

void MigrationManager::move(const std::string& folder) {
    if (!_exists_no_follow(folder)) return;
    std::vector<std::string> names;
    _list(folder, names);
    for (const std::string& name : names) {
        std::string item = folder + "/" + name;
        if (isMovableMedia(item) && canBeMoved(item)) migration_move_item(item, destURL(item));
    }
    // Without an archive folder the old folder stays where it is.
    if (_migrationURL.empty()) return;
    migration_move_item(folder, _migrationURL + "/" + _last_component(folder));
}

bool MigrationManager::isMovableMedia(const std::string& item) {
    std::string name = _last_component(item);
    return name != "." && name != ".." && name != ".DS_Store" && name != "In Progress";
}

std::string MigrationManager::destURL(const std::string& item) const {
    return _tandrelURL + "/" + _last_component(item);
}

bool MigrationManager::canBeMoved(const std::string& item) const {
    return !_tandrelURL.empty() && !_exists_no_follow(destURL(item));
}
