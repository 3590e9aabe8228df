#include "peer/xfer/xfer_dst.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_str.hpp"
#include "foundation/tdu_thread.hpp"
#include "foundation/tdu_url.hpp"
#include "library/mlib.hpp"
#include "peer/client/cli.hpp"
#include "peer/xfer/xfer_rate_sched.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

const c3_class xfer_dst_class = {"xfer_dst", &c3_obj_class};

namespace {

constexpr char ACK_MAGIC[] = "xfer-ack 1\n";

// ---- the disk queue ---------------------------------------------------------------
// Waiting for the disk (syncs, the final moves) happens here, never on
// "rx_queue", which every datagram of the process passes. One queue for all
// receivers: its order keeps a receiver's saves and its end in sequence.

tdu_once _disk_once;
dispatch_queue* _disk_queue = nullptr;

dispatch_queue* _disk() {
    tdu_once_run(_disk_once, [] {
        tdu_runtime_assert_may_start("xfer sync");
        _disk_queue = dispatch_queue_create("xfer sync").detach();
    });
    return _disk_queue;
}

bool _disk_stop() {
    if (!_disk_once.done.load()) return true;
    c3_release(std::exchange(_disk_queue, nullptr));
    tdu_once_reset(_disk_once);
    return true;
}

tdu_runtime_service _disk_service = {"xfer sync", TDU_RUNTIME_RANK_PEER + 10, nullptr, _disk_stop};
tdu_runtime_registration _disk_registration(&_disk_service);

// What tells the data file apart from any other file that later takes its
// name, or its inode number: the inode number with the birth time and the
// inode generation, where the file system reports them. Renames keep all
// three, so the file is recognised after it was moved back.
xfer_dst_file_id _file_id(int fd) {
    xfer_dst_file_id id;
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0) {
        id.ino = stx.stx_ino;
        if (stx.stx_mask & STATX_BTIME) {
            id.btime_s = stx.stx_btime.tv_sec;
            id.btime_ns = stx.stx_btime.tv_nsec;
        }
    }
    long generation = 0; // the kernel writes 32 bits
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = static_cast<uint32_t>(generation);
    return id;
}

bool _bit(const uint8_t* map, int64_t b) {
    return (map[b >> 3] & (0x80 >> (b & 7))) != 0;
}

void _clear_batch_bits(xfer_dst* dst, const xfer_dst_batch* batch) {
    for (int32_t i = 0; i < batch->length; i++) {
        int64_t k = batch->first / 8 + i;
        if (k < dst->bitmap_size) dst->ack_pend[k] &= static_cast<uint8_t>(~batch->payload[8 + i]);
    }
}

template <typename F> void _on_peer_queue(xfer_dst* dst, F fn) {
    c3_ref<xfer_dst> keep = c3_ref<xfer_dst>::retain(dst);
    dispatch_async(dst->peer->queue.get(), [keep, fn] { fn(keep.get()); });
}

template <typename F> void _on_rx_queue(xfer_dst* dst, F fn) {
    if (dispatch_queue_is_current(udp_con_rx_queue())) {
        fn(dst);
        return;
    }
    c3_ref<xfer_dst> keep = c3_ref<xfer_dst>::retain(dst);
    dispatch_async(udp_con_rx_queue(), [keep, fn] { fn(keep.get()); });
}

// A client that is not connected has no pump to kick: what is put waits.
void _kick(_peer* peer) {
    if (peer->sender.queue) rtp_sdr_kick(&peer->sender);
}

void _report(xfer_dst* dst, uint32_t state, float progress) {
    if (!dst->progress_fn) return;
    _on_peer_queue(dst, [state, progress](xfer_dst* d) { d->progress_fn(d, state, progress); });
}

float _fraction(const xfer_dst* dst) {
    if (dst->bitmap_size == 0) return 0.999f;
    double f = static_cast<double>(dst->received_total) / (static_cast<double>(dst->bitmap_size) * 256.0);
    return f >= 1.0 ? 0.999f : static_cast<float>(f);
}

// The payload of a batch: kind 1, payload type, two zero bytes, the first
// block big-endian.
void _seal(xfer_dst* dst, xfer_dst_batch* batch) {
    batch->payload[0] = 1;
    batch->payload[1] = static_cast<uint8_t>(dst->pt);
    batch->payload[2] = 0;
    batch->payload[3] = 0;
    tdu_bw_u32be_at(batch->payload + 4, static_cast<uint32_t>(batch->first));
}

void _close_batch(xfer_dst* dst, int64_t now) {
    if (dst->batch) {
        _seal(dst, dst->batch.get());
        dst->ready.push_back(std::move(dst->batch));
        dst->ready_count++;
    }
    dst->batch_start = now;
}

void _confirmed(void* ctx, int32_t result);

// Puts ready batches into the channel while the acknowledgement room lasts.
// Holding the lock; the puts themselves run on the peer queue.
void _send_ready_locked(xfer_dst* dst) {
    while (!dst->ended && !dst->ready.empty()) {
        int32_t cost = dst->ready.front()->cost();
        if (dst->ppcp_pending + cost > XFER_DST_PPCP_ROOM) return;
        dst->ppcp_pending += cost;
        std::shared_ptr<xfer_dst_batch> batch(dst->ready.front().release());
        dst->ready.pop_front();
        _on_peer_queue(dst, [batch, cost](xfer_dst* d) {
            std::unique_lock<std::mutex> hold(d->lock);
            if (d->ended) {
                _clear_batch_bits(d, batch.get());
                d->ppcp_pending -= cost;
                d->ready_count--;
                return;
            }
            int32_t length = 8 + batch->length;
            if (ppcp_put_room(d->peer->ppcp.get()) < length) {
                d->ppcp_pending -= cost;
                d->ready.push_front(std::make_unique<xfer_dst_batch>(*batch));
                return;
            }
            d->sent.push_back(std::make_unique<xfer_dst_batch>(*batch));
            d->ready_count--;
            c3_retain(d); // released by the confirmation
            int32_t r =
                ppcp_put_cmd(d->peer->ppcp.get(), PPCP_CMD_XFER_ACK, batch->payload, length, _confirmed, d);
            TDU_ASSERT(r == 0);
            hold.unlock();
            _kick(d->peer.get());
        });
    }
}

void _confirmed(void* ctx, int32_t) {
    xfer_dst* dst = static_cast<xfer_dst*>(ctx);
    {
        std::lock_guard<std::mutex> hold(dst->lock);
        if (!dst->sent.empty()) {
            std::unique_ptr<xfer_dst_batch> batch = std::move(dst->sent.front());
            dst->sent.pop_front();
            _clear_batch_bits(dst, batch.get());
            dst->ppcp_pending -= batch->cost();
        }
        _send_ready_locked(dst);
    }
    c3_release(dst);
}

// ---- side files --------------------------------------------------------------------

// The header of the saved bitmap: what transfer it belongs to and which
// data file holds the blocks it lists.
std::string _ack_header(const xfer_dst* dst) {
    const xfer_dst_file_id& id = dst->data_id;
    char btime[48] = "-", generation[24] = "-", head[640];
    if (id.btime_s >= 0) snprintf(btime, sizeof btime, "%" PRId64 ".%09" PRIu32, id.btime_s, id.btime_ns);
    if (id.generation >= 0) snprintf(generation, sizeof generation, "%" PRId64, id.generation);
    snprintf(head, sizeof head,
             "%smid=%s\nsize=%" PRId64 "\nname=%s\nfile=ino:%" PRIu64 " btime:%s gen:%s\n\n", ACK_MAGIC,
             dst->mid, dst->size, dst->name, id.ino, btime, generation);
    return head;
}

// Writes bitmap as the saved bitmap, the data it lists synced first. On the
// disk queue: the data file stays open until the end, which runs there too.
bool _write_ack(xfer_dst* dst, const std::vector<uint8_t>& bitmap) {
    if (fdatasync(dst->data_fd) != 0) {
        TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: cannot sync the data: errno=%d",
                        errno);
        return false;
    }
    char path[1024], tmp[1100];
    if (xfer_dst_side_path(path, sizeof path, dst->mid, ".ack") >= static_cast<int32_t>(sizeof path))
        return false;
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::string head = _ack_header(dst);
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
              write(fd, bitmap.data(), bitmap.size()) == static_cast<ssize_t>(bitmap.size()) &&
              fdatasync(fd) == 0;
    close(fd);
    if (ok && rename(tmp, path) == 0) return true;
    TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: cannot save %s", path);
    unlink(tmp);
    return false;
}

// A copy of the received bitmap when blocks were written since the last one
// was taken; else empty. Holding the lock. Every block it lists was written
// before it was taken, so the sync that follows on the disk queue covers them.
std::vector<uint8_t> _take_bitmap_locked(xfer_dst* dst) {
    if (!dst->dirty || dst->data_fd < 0) return {};
    dst->dirty = false;
    return std::vector<uint8_t>(dst->received.get(), dst->received.get() + dst->bitmap_size);
}

// Saves the received bitmap on the disk queue, at most one save waiting per
// receiver. Holding the lock ("rx_queue").
void _queue_save_locked(xfer_dst* dst, int64_t now) {
    dst->last_saved = now;
    if (dst->save_pending) return;
    std::vector<uint8_t> bitmap = _take_bitmap_locked(dst);
    if (bitmap.empty()) return;
    dst->save_pending = true;
    c3_ref<xfer_dst> keep = c3_ref<xfer_dst>::retain(dst);
    dispatch_async(_disk(), [keep, bitmap = std::move(bitmap)] {
        bool ok = _write_ack(keep.get(), bitmap);
        std::lock_guard<std::mutex> hold(keep->lock);
        keep->save_pending = false;
        if (!ok) keep->dirty = true; // the next save tries again
    });
}

// Reads the saved bitmap when its header names this transfer and the data
// file as it is now; anything else starts the transfer over.
void _load_ack_locked(xfer_dst* dst) {
    char path[1024];
    if (xfer_dst_side_path(path, sizeof path, dst->mid, ".ack") >= static_cast<int32_t>(sizeof path)) return;
    // Without a birth time or a generation a new file may show the number
    // of a removed one: no bitmap can be matched to the data file.
    if (dst->data_id.btime_s < 0 && dst->data_id.generation < 0) return;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::string head = _ack_header(dst);
    std::string got(head.size(), '\0');
    bool ok = read(fd, got.data(), got.size()) == static_cast<ssize_t>(got.size()) && got == head &&
              read(fd, dst->received.get(), static_cast<size_t>(dst->bitmap_size)) == dst->bitmap_size;
    uint8_t extra;
    if (ok && read(fd, &extra, 1) != 0) ok = false;
    close(fd);
    if (!ok) {
        memset(dst->received.get(), 0, static_cast<size_t>(dst->bitmap_size));
        return;
    }
    // Bits past the last block mean nothing.
    int64_t blocks = xfer_wire_block_count(dst->size);
    for (int64_t b = blocks; b < int64_t{dst->bitmap_size} * 8; b++)
        dst->received[b >> 3] &= static_cast<uint8_t>(~(0x80 >> (b & 7)));
    for (int32_t i = 0; i < dst->bitmap_size; i++)
        dst->received_total += dst->received[i];
}

// Acknowledges every block the saved bitmap holds, so the sender skips them.
void _ack_loaded_locked(xfer_dst* dst) {
    for (int32_t at = 0; at < dst->bitmap_size; at += XFER_DST_BATCH_BYTES) {
        int32_t n = std::min(XFER_DST_BATCH_BYTES, dst->bitmap_size - at);
        bool any = false;
        for (int32_t i = 0; i < n && !any; i++)
            any = dst->received[at + i] != 0;
        if (!any) continue;
        auto batch = std::make_unique<xfer_dst_batch>();
        batch->first = at * 8;
        batch->length = n;
        memcpy(batch->payload + 8, dst->received.get() + at, static_cast<size_t>(n));
        for (int32_t i = 0; i < n; i++)
            dst->ack_pend[at + i] |= dst->received[at + i];
        _seal(dst, batch.get());
        dst->ready.push_back(std::move(batch));
        dst->ready_count++;
    }
    _send_ready_locked(dst);
}

bool _all_received(const xfer_dst* dst) {
    int64_t blocks = xfer_wire_block_count(dst->size);
    for (int64_t b = 0; b < blocks; b++)
        if (!_bit(dst->received.get(), b)) return false;
    return true;
}

// Moves from to to without replacing anything; 0 or errno.
int _move(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// The finishing moves of a complete transfer (on the disk queue); 1, or 4
// when the file could not be put in place. After a failure the data file is
// back under its own name, whole, for the next request of the id.
int32_t _finish(xfer_dst* dst) {
    if (fdatasync(dst->data_fd) != 0) return XFER_RES_FILE_ERROR;
    char data[1024], ack[1024], moved[1100];
    xfer_dst_side_path(data, sizeof data, dst->mid, ".data");
    xfer_dst_side_path(ack, sizeof ack, dst->mid, ".ack");
    char safe[256], ext[16];
    bool named = xfer_dst_safe_name(safe, sizeof safe, dst->name);
    xfer_dst_extension(ext, sizeof ext, named ? safe : "");
    snprintf(moved, sizeof moved, "%s%s%s", data, ext[0] ? "." : "", ext);
    if (strcmp(moved, data) != 0) {
        // A leftover of an earlier success that could not be moved on.
        unlink(moved);
        if (_move(data, moved) != 0) return XFER_RES_FILE_ERROR;
    }
    _mlib_media* entry = mlib_media_load(moved);
    char preferred[1024];
    if (entry && entry->mid_found && named) {
        tdu_strlcpy(preferred, safe, sizeof preferred);
    } else {
        char* n = mlib_filename_from_mid(dst->mid, ext[0] ? ext : nullptr);
        tdu_strlcpy(preferred, n ? n : "unknown", sizeof preferred);
        free(n);
    }
    if (entry) mlib_media_free(entry);
    for (int attempt = 0; attempt < 100; attempt++) {
        char unique[1024], target[1024];
        int32_t r = mlib_make_unique_name(unique, sizeof unique, preferred, " (%d)");
        if (r < 0 || r >= static_cast<int32_t>(sizeof unique)) break;
        r = mlib_get_media_path(target, sizeof target, unique);
        if (r < 0 || r >= static_cast<int32_t>(sizeof target)) break;
        int e = _move(moved, target);
        if (e == 0) {
            tdu_strlcpy(dst->final_path, target, sizeof dst->final_path);
            unlink(ack);
            return XFER_RES_DONE;
        }
        if (e != EEXIST) {
            TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: cannot move to %s: errno=%d",
                            target, e);
            break;
        }
    }
    if (strcmp(moved, data) != 0 && _move(moved, data) != 0)
        TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: cannot move back to %s: errno=%d",
                        data, errno);
    return XFER_RES_FILE_ERROR;
}

// The end's file work, on the disk queue after every save queued before:
// the finishing moves at success, else the last save of the bitmap; then the
// side files are let go, and on "rx_queue" the receiver leaves the peer's
// list and reports its result.
void _end_on_disk(xfer_dst* dst, int32_t result, bool running) {
    if (result == XFER_RES_DONE) {
        if (!running || !_all_received(dst)) {
            TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: end with blocks missing");
            result = XFER_RES_FILE_ERROR;
        } else {
            result = _finish(dst);
        }
    }
    if (dst->data_fd >= 0 && result != XFER_RES_DONE) {
        std::vector<uint8_t> bitmap;
        {
            std::lock_guard<std::mutex> hold(dst->lock);
            bitmap = _take_bitmap_locked(dst);
        }
        if (!bitmap.empty()) _write_ack(dst, bitmap);
    }
    tdu_log("xfer_dst", TDU_LOG_INFO, "xfer_dst %p: end res=%d", static_cast<void*>(dst), result);
    {
        std::lock_guard<std::mutex> hold(dst->lock);
        if (dst->data_fd >= 0) close(dst->data_fd);
        if (dst->lock_fd >= 0) close(dst->lock_fd);
        dst->data_fd = dst->lock_fd = -1;
    }
    _on_rx_queue(dst, [result](xfer_dst* d) {
        _peer* peer = d->peer.get();
        int32_t index = c3_obj_list_index_of(peer->xfer_dsts.get(), d);
        if (index >= 0) c3_obj_list_remove(peer->xfer_dsts.get(), index);
        _report(d, static_cast<uint32_t>(result), 1.0f);
    });
}

// Stops the transfer at once; the file work continues on the disk queue.
void _end_on_rx(xfer_dst* dst, int32_t result) {
    c3_ref<xfer_dst> keep = c3_ref<xfer_dst>::retain(dst);
    bool running;
    {
        std::lock_guard<std::mutex> hold(dst->lock);
        if (dst->ended) return;
        running = dst->state == 2;
        dst->ended = true;
        if (dst->batch) {
            _clear_batch_bits(dst, dst->batch.get());
            dst->batch.reset();
        }
        for (auto& b : dst->ready)
            _clear_batch_bits(dst, b.get());
        dst->ready_count -= static_cast<int32_t>(dst->ready.size());
        dst->ready.clear();
    }
    if (running) {
        rtph_remove_handler(&dst->peer->rtph, dst->pt);
        xfer_rate_sched_remove(xfer_rate_sched_get(), dst);
    }
    dispatch_async(_disk(), [keep, result, running] { _end_on_disk(keep.get(), result, running); });
}

void _cancel_on_rx(xfer_dst* dst, int32_t result) {
    int32_t pt;
    {
        std::lock_guard<std::mutex> hold(dst->lock);
        if (dst->ended) return;
        tdu_log("xfer_dst", TDU_LOG_INFO, "xfer_dst %p: cancel", static_cast<void*>(dst));
        pt = dst->state != 0 ? dst->pt : -1;
    }
    if (pt >= 0) {
        _on_peer_queue(dst, [pt](xfer_dst* d) {
            char text[32];
            snprintf(text, sizeof text, "pt=%d", pt);
            ppcp_put_cmd(d->peer->ppcp.get(), PPCP_CMD_XFER_CANCEL, text, tdu_str_len(text), nullptr,
                         nullptr);
            _kick(d->peer.get());
        });
    }
    _end_on_rx(dst, result);
}

struct _data_handler : rtph_handler {
    c3_ref<xfer_dst> dst;
    void packet(com_pkt* pkt) override {
        uint16_t seq = tdu_br_u16be_at(pkt->data + 2);
        _xfer_dst_data(dst.get(), seq, pkt->payload, pkt->payload_length, pkt->length);
        com_pkt_free(pkt);
    }
};

// Whether a data file of size bytes fits, counting what the partial data
// file of an earlier attempt already holds.
bool _free_space_ok(const xfer_dst* dst) {
    char dir[1024], data[1024];
    mlib_get_in_progress_dir(dir, sizeof dir);
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0) return true; // the reservation says it
    int64_t held = 0;
    struct stat st;
    if (xfer_dst_side_path(data, sizeof data, dst->mid, ".data") < static_cast<int32_t>(sizeof data) &&
        lstat(data, &st) == 0 && S_ISREG(st.st_mode))
        held = int64_t{st.st_blocks} * 512;
    int64_t needed = std::max<int64_t>(dst->size - held, 0);
    return static_cast<uint64_t>(needed) <= static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Whether a transfer may take payload type pt: a dynamic type that no stream
// or other transfer of the peer receives on. 96 is the video's, and a sender
// takes it after 127.
bool _pt_free(_peer* peer, int32_t pt) {
    return pt >= XFER_FIRST_LAST_PT && pt <= RTPH_MAX_PAYLOAD_TYPE && !rtph_has_handler(&peer->rtph, pt);
}

// XFER_BEGIN for a requested receiver ("rx_queue").
void _begin(xfer_dst* dst) {
    std::unique_lock<std::mutex> hold(dst->lock);
    if (dst->state != 0 || dst->ended) return;
    dst->state = 1;
    int32_t fail = 0;
    if (!_pt_free(dst->peer.get(), dst->pt)) {
        TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: payload type %d refused", dst->pt);
        fail = XFER_RES_FILE_ERROR;
    } else if (dst->size < 0 || !_free_space_ok(dst)) {
        TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: size %" PRId64 " does not fit",
                        dst->size);
        fail = XFER_DST_RES_NO_SPACE;
    }
    char path[1024];
    if (!fail) {
        int32_t n = xfer_dst_side_path(path, sizeof path, dst->mid, ".lock");
        dst->lock_fd = n > 0 && n < static_cast<int32_t>(sizeof path)
                           ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)
                           : -1;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (dst->lock_fd < 0) {
            // The folder refuses the side files (read-only, missing, full):
            // a file error, not a transfer of the id that runs elsewhere.
            int e = n > 0 && n < static_cast<int32_t>(sizeof path) ? errno : ENAMETOOLONG;
            char dir[1024];
            mlib_get_in_progress_dir(dir, sizeof dir);
            // A folder that is missing could not be made: why.
            if (e == ENOENT && mkdir(dir, 0777) != 0 && errno != EEXIST) e = errno;
            tdu_log("xfer_dst", TDU_LOG_WARNING, "xfer_dst: cannot write in the folder %s: %s",
                    tdu_log_escape(dir).c_str(), strerror(e));
            fail = XFER_RES_FILE_ERROR;
        } else if (fcntl(dst->lock_fd, F_OFD_SETLK, &fl) != 0) {
            tdu_log("xfer_dst", TDU_LOG_WARNING, "xfer_dst: errno=%d", errno);
            fail = XFER_DST_RES_BUSY;
        }
    }
    if (!fail) {
        int64_t bytes = (xfer_wire_block_count(dst->size) + 7) / 8;
        dst->received.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes ? bytes : 1)]());
        dst->ack_pend.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes ? bytes : 1)]());
        if (bytes > INT32_MAX || !dst->received || !dst->ack_pend)
            fail = XFER_RES_FILE_ERROR;
        else
            dst->bitmap_size = static_cast<int32_t>(bytes);
    }
    if (!fail) {
        xfer_dst_side_path(path, sizeof path, dst->mid, ".data");
        dst->data_fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        struct stat st;
        if (dst->data_fd < 0 || fstat(dst->data_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            fail = XFER_RES_FILE_ERROR;
        } else {
            // A bitmap counts only for the very file it was saved for, and
            // only while nothing has cut that file short.
            dst->data_id = _file_id(dst->data_fd);
            if (st.st_size >= dst->size) _load_ack_locked(dst);
            int e = st.st_size > dst->size && ftruncate(dst->data_fd, dst->size) != 0 ? errno : 0;
            if (!e && dst->size > 0) e = posix_fallocate(dst->data_fd, 0, dst->size);
            if (e) {
                tdu_log("xfer_dst", TDU_LOG_WARNING, "xfer_dst: cannot reserve %" PRId64 " bytes: errno=%d",
                        dst->size, e);
                fail = e == ENOSPC || e == EFBIG ? XFER_DST_RES_NO_SPACE : XFER_RES_FILE_ERROR;
            }
        }
    }
    if (fail) {
        hold.unlock();
        _cancel_on_rx(dst, fail);
        return;
    }
    int64_t now = tdu_mtime_ms();
    dst->batch_start = now;
    dst->last_progress = now;
    dst->last_saved = now;
    auto* handler = new _data_handler();
    handler->dst = c3_ref<xfer_dst>::retain(dst);
    rtph_set_handler(&dst->peer->rtph, dst->pt, handler);
    c3_release(handler);
    dst->state = 2;
    if (dst->progress_fn) _report(dst, 0, 0.0f);
    xfer_rate_sched_add(xfer_rate_sched_get(), dst);
    _ack_loaded_locked(dst);
}

// The receiver of mid, or the announced one of payload type pt when mid is
// NULL. An ended receiver stays in the list until its file work is done:
// it still holds the id, but takes no command any more.
xfer_dst* _find(_peer* peer, const char* mid, int32_t pt, bool ended_too = false) {
    c3_obj_list* list = peer->xfer_dsts.get();
    for (int32_t i = 0; i < list->count; i++) {
        xfer_dst* d = static_cast<xfer_dst*>(c3_obj_list_get(list, i));
        {
            std::lock_guard<std::mutex> hold(d->lock);
            if (d->ended && !ended_too) continue;
        }
        if (mid && strcmp(d->mid, mid) == 0) return d;
        if (!mid && d->state != 0 && d->pt == pt) return d;
    }
    return nullptr;
}

int32_t _int_par(const uint8_t* payload, int32_t length, const char* key, int32_t dflt) {
    char v[24];
    if (!ppcp_par_get(v, sizeof v, reinterpret_cast<const char*>(payload), length, key) || !v[0]) return dflt;
    char* end = nullptr;
    long x = strtol(v, &end, 10);
    return *end || x < INT32_MIN || x > INT32_MAX ? dflt : static_cast<int32_t>(x);
}

} // namespace

xfer_dst::xfer_dst() {
    clazz = &xfer_dst_class;
}

xfer_dst::~xfer_dst() {
    TDU_ASSERT(sent.empty());
    if (data_fd >= 0) close(data_fd);
    if (lock_fd >= 0) close(lock_fd);
}

c3_ref<xfer_dst> xfer_dst_create(_peer* peer) {
    xfer_dst* dst = new (std::nothrow) xfer_dst();
    if (!dst) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    dst->peer = c3_ref<_peer>::retain(peer);
    tdu_strlcpy(dst->name, "unknown", sizeof dst->name);
    return c3_ref<xfer_dst>::adopt(dst);
}

void xfer_dst_set_progress(xfer_dst* dst, xfer_dst_progress_fn fn, void* ctx) {
    dst->progress_fn = fn;
    dst->progress_ctx = ctx;
}

void xfer_dst_req_media(xfer_dst* dst, const char* mid) {
    tdu_log("xfer_dst", TDU_LOG_INFO, "xfer_dst %p: request mid=%s", static_cast<void*>(dst), mid ? mid : "");
    if (dst->state != 0 || dst->mid[0])
        TDU_FATAL(TDU_ERR_ILLEGAL_STATE, "%s", "cannot start a transfer that is already in progress");
    tdu_strlcpy(dst->mid, mid ? mid : "", sizeof dst->mid);
    _on_rx_queue(dst, [](xfer_dst* d) {
        _peer* peer = d->peer.get();
        if (!d->mid[0] || !cli_raw_value_ok(d->mid)) {
            TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING, "xfer_dst: WARNING: media id not sent");
            _end_on_rx(d, XFER_RES_FILE_ERROR);
            return;
        }
        if (_find(peer, d->mid, 0, true)) {
            _end_on_rx(d, XFER_DST_RES_BUSY);
            return;
        }
        c3_obj_list_add(peer->xfer_dsts.get(), d);
        _on_peer_queue(d, [](xfer_dst* x) {
            char text[160];
            snprintf(text, sizeof text, "mid=%s", x->mid);
            ppcp_put_cmd(x->peer->ppcp.get(), PPCP_CMD_XFER_REQ, text, tdu_str_len(text), nullptr, nullptr);
        });
    });
}

void xfer_dst_cancel(xfer_dst* dst, int32_t result) {
    _on_rx_queue(dst, [result](xfer_dst* d) { _cancel_on_rx(d, result); });
}

void xfer_dst_end(xfer_dst* dst, int32_t result) {
    _on_rx_queue(dst, [result](xfer_dst* d) { _end_on_rx(d, result); });
}

void xfer_dst_end_all(_peer* peer, int32_t result, void (*done)(void* ctx), void* ctx) {
    c3_ref<_peer> keep = c3_ref<_peer>::retain(peer);
    auto step = [keep, result, done, ctx] {
        c3_ref<c3_obj_list> all = c3_obj_list_create_copy(keep->xfer_dsts.get());
        for (int32_t i = 0; i < all->count; i++)
            _end_on_rx(static_cast<xfer_dst*>(c3_obj_list_get(all.get(), i)), result);
        if (!done) return;
        if (all->count == 0) {
            done(ctx);
            return;
        }
        // After the file work of every end queued above, and after each of
        // them has left the list on "rx_queue".
        dispatch_async(_disk(), [done, ctx] { dispatch_async_f(udp_con_rx_queue(), ctx, done); });
    };
    if (dispatch_queue_is_current(udp_con_rx_queue()))
        step();
    else
        dispatch_async(udp_con_rx_queue(), step);
}

void xfer_dst_end_silent(_peer* peer, int64_t now_us) {
    dispatch_assert_queue(udp_con_rx_queue());
    c3_obj_list* list = peer->xfer_dsts.get();
    std::vector<c3_ref<xfer_dst>> all;
    for (int32_t i = 0; i < list->count; i++)
        all.push_back(c3_ref<xfer_dst>::retain(static_cast<xfer_dst*>(c3_obj_list_get(list, i))));
    // Silence counts while the sender may send: the time since the last look
    // counts unless the sender waited for its turn both then and now (the
    // rate scheduler changes turns between looks).
    // While a transfer of the peer receives, the source is serving it and
    // the requests not yet begun wait for their turn: they are no more
    // silent than the least silent running transfer.
    int64_t serving_silent_us = -1;
    for (const c3_ref<xfer_dst>& d : all) {
        std::lock_guard<std::mutex> hold(d->lock);
        const int32_t heard = d->state == 2 ? d->packets : -1;
        if (d->looked_us == 0 || heard != d->heard_packets) {
            d->heard_packets = heard;
            d->silent_us = 0;
        } else if (!d->sender_paused || !d->paused_at_look) {
            d->silent_us += now_us - d->looked_us;
        }
        d->looked_us = now_us;
        d->paused_at_look = d->sender_paused;
        if (d->state == 2 && !d->ended)
            serving_silent_us =
                serving_silent_us < 0 ? d->silent_us : std::min(serving_silent_us, d->silent_us);
    }
    for (const c3_ref<xfer_dst>& d : all) {
        int64_t silent_us;
        {
            std::lock_guard<std::mutex> hold(d->lock);
            if (d->ended) continue;
            if (d->state == 0 && serving_silent_us >= 0)
                d->silent_us = std::min(d->silent_us, serving_silent_us);
            silent_us = d->silent_us;
            if (silent_us < XFER_DST_SILENCE_US) continue;
            d->silent_ms.store(silent_us / 1000);
            tdu_log("xfer_dst", TDU_LOG_NOTICE,
                    "xfer_dst %p: mid=%s: nothing from the source for %lld ms (%s)",
                    static_cast<void*>(d.get()), d->mid, static_cast<long long>(silent_us / 1000),
                    d->state == 0 ? "no XFER_BEGIN" : "no data");
        }
        _cancel_on_rx(d.get(), XFER_RES_FILE_ERROR);
    }
}

bool _xfer_dst_command(_peer* peer, int32_t id, const uint8_t* payload, int32_t length) {
    const char* text = reinterpret_cast<const char*>(payload);
    char mid[128] = {0};
    const char *b = nullptr, *e = nullptr;
    if (ppcp_par_find(text, length, "mid", &b, &e)) {
        size_t n = std::min<size_t>(static_cast<size_t>(e - b), sizeof mid - 1);
        memcpy(mid, b, n);
    }
    switch (id) {
    case PPCP_CMD_XFER_BEGIN: {
        xfer_dst* dst = _find(peer, mid, 0);
        if (!dst || dst->state != 0) return false;
        dst->pt = _int_par(payload, length, "pt", -1);
        char v[32];
        long long size = -1;
        if (ppcp_par_get(v, sizeof v, text, length, "size")) {
            char* end = nullptr;
            errno = 0;
            size = strtoll(v, &end, 10);
            if (*end || errno) size = -1;
        }
        dst->size = size;
        if (!ppcp_par_get(dst->name, sizeof dst->name, text, length, "name") || !dst->name[0])
            tdu_strlcpy(dst->name, "unknown", sizeof dst->name);
        c3_ref<xfer_dst> keep = c3_ref<xfer_dst>::retain(dst);
        _begin(dst);
        return true;
    }
    case PPCP_CMD_XFER_END: {
        // Only the announced transfer of that payload type: the late end of
        // a cancelled transfer must not end a new request for the same id.
        int32_t pt = _int_par(payload, length, "pt", -1);
        xfer_dst* dst = _find(peer, nullptr, pt);
        if (!dst || (mid[0] && strcmp(dst->mid, mid) != 0)) return false;
        xfer_dst_end(dst, _int_par(payload, length, "res", XFER_RES_FILE_ERROR));
        return true;
    }
    case PPCP_CMD_XFER_REFUSED: {
        xfer_dst* dst = _find(peer, mid, 0);
        if (!dst || dst->state != 0) return false;
        int32_t res = _int_par(payload, length, "res", XFER_RES_FILE_ERROR);
        // A refusal is never a success.
        if (res <= XFER_RES_DONE) res = XFER_RES_FILE_ERROR;
        tdu_log("xfer_dst", TDU_LOG_INFO, "xfer_dst %p: refused by the source: res=%d (%s)",
                static_cast<void*>(dst), res, xfer_wire_result_text(res));
        dst->refused = res;
        xfer_dst_end(dst, res);
        return true;
    }
    default:
        return false;
    }
}

void _xfer_dst_data(xfer_dst* dst, uint16_t seq, const uint8_t* payload, int32_t length,
                    int32_t datagram_length) {
    std::lock_guard<std::mutex> hold(dst->lock);
    if (dst->data_fd < 0 || dst->ended || length < 8 || memcmp(payload, "XFR1", 4) != 0) return;
    if (dst->have_seq) dst->lost += static_cast<int16_t>(static_cast<uint16_t>(seq - dst->last_seq)) - 1;
    dst->have_seq = true;
    dst->last_seq = seq;
    dst->packets++;
    dst->bytes += datagram_length;
    uint32_t b = tdu_br_u32be_at(payload + 4);
    int32_t n = length - 8;
    if (b > INT32_MAX || int64_t{b} * XFER_BLOCK_SIZE + n > dst->size) return;
    ssize_t w =
        pwrite(dst->data_fd, payload + 8, static_cast<size_t>(n), static_cast<off_t>(b) * XFER_BLOCK_SIZE);
    if (w != n) {
        // Not acknowledged: the sender sends it again.
        TDU_LOG_LIMITED("xfer_dst", TDU_LOG_WARNING,
                        "xfer_dst: WARNING: block %" PRIu32 " not written: errno=%d", b,
                        w < 0 ? errno : ENOSPC);
        return;
    }
    dst->dirty = true;
    int64_t now = tdu_mtime_ms();
    int32_t before = dst->ready_count;
    if (dst->batch) {
        xfer_dst_batch* cur = dst->batch.get();
        uint32_t span = b - static_cast<uint32_t>(cur->first);
        if (now - dst->batch_start >= XFER_DST_BATCH_MS || span > 4095 ||
            static_cast<int32_t>(span / 8) >= cur->length + 32)
            _close_batch(dst, now);
    } else if (now - dst->batch_start >= XFER_DST_BATCH_MS) {
        dst->batch_start = now;
    }
    uint8_t bit = static_cast<uint8_t>(0x80 >> (b & 7));
    uint32_t k = b >> 3;
    if (!(dst->ack_pend[k] & bit) && dst->ready_count < XFER_DST_MAX_READY) {
        if (!(dst->received[k] & bit)) dst->received_total += bit;
        dst->received[k] |= bit;
        dst->ack_pend[k] |= bit;
        if (!dst->batch) {
            dst->batch = std::make_unique<xfer_dst_batch>();
            dst->batch->first = static_cast<int32_t>(b & ~7u);
        }
        int32_t at = static_cast<int32_t>((b - static_cast<uint32_t>(dst->batch->first)) >> 3);
        dst->batch->payload[8 + at] |= bit;
        if (at + 1 > dst->batch->length) dst->batch->length = at + 1;
    }
    if (dst->ready_count != before || !dst->ready.empty()) _send_ready_locked(dst);
    if (now - dst->last_progress > 1000) {
        if (dst->progress_fn) _report(dst, 0, _fraction(dst));
        dst->last_progress = now;
    }
    if (now - dst->last_saved >= 1000) _queue_save_locked(dst, now);
}

bool xfer_dst_safe_name(char* out, int32_t size, const char* name) {
    if (size > 0) out[0] = 0;
    if (!name || !name[0] || strcmp(name, ".") == 0 || strstr(name, "..") || strchr(name, '/')) return false;
    for (const char* p = name; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    if (tdu_str_len(name) >= size) return false;
    tdu_strlcpy(out, name, static_cast<size_t>(size));
    return true;
}

void xfer_dst_extension(char* out, int32_t size, const char* name) {
    if (size > 0) out[0] = 0;
    const char* dot = name ? strrchr(name, '.') : nullptr;
    if (!dot || dot == name) return;
    int32_t n = tdu_str_len(dot + 1);
    // The media library's own kinds (links, recordings, journals) are made
    // by the library, never taken from a sender.
    if (n < 1 || n > 10 || n >= size || mlib_is_library_extension(dot + 1)) return;
    for (int32_t i = 0; i < n; i++) {
        char c = dot[1 + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            out[0] = 0;
            return;
        }
        out[i] = c;
    }
    out[n] = 0;
}

int32_t xfer_dst_side_path(char* out, int32_t size, const char* mid, const char* suffix) {
    char* escaped = tdu_url_escape(mid ? mid : "", nullptr);
    std::string name = std::string(escaped ? escaped : "") + suffix;
    free(escaped);
    char dir[1024];
    mlib_get_in_progress_dir(dir, sizeof dir);
    return snprintf(out, static_cast<size_t>(size), "%s/%s", dir, name.c_str());
}

bool xfer_dst_pt_running(_peer* peer, int32_t pt) {
    return _find(peer, nullptr, pt) != nullptr;
}
