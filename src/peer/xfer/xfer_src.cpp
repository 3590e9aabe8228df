#include "peer/xfer/xfer_src.hpp"
#include "foundation/tdu_log.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_str.hpp"
#include "foundation/tdu_thread.hpp"
#include "library/mlib.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

const c3_class xfer_src_class = {"xfer_src", &c3_obj_class};

xfer_src::xfer_src() {
    clazz = &xfer_src_class;
}

xfer_src::~xfer_src() {
    free(path);
    if (fd >= 0) close(fd);
}

c3_ref<xfer_src> xfer_src_create(_peer* peer) {
    xfer_src* src = new (std::nothrow) xfer_src();
    if (!src) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
    src->peer = c3_ref<_peer>::retain(peer);
    return c3_ref<xfer_src>::adopt(src);
}

char* peer_file_path_from_url(const char* url) {
    return url ? mlib_path_from_file_url(url) : nullptr;
}

namespace {

// Runs fn on the peer queue with the source kept alive.
template <typename F> void _on_peer_queue(xfer_src* src, F fn) {
    c3_ref<xfer_src> keep = c3_ref<xfer_src>::retain(src);
    dispatch_async(src->peer->queue.get(), [keep, fn] { fn(keep.get()); });
}

template <typename F> void _on_rx_queue(xfer_src* src, F fn) {
    c3_ref<xfer_src> keep = c3_ref<xfer_src>::retain(src);
    dispatch_async(udp_con_rx_queue(), [keep, fn] { fn(keep.get()); });
}

void _put(_peer* peer, int32_t id, const char* text) {
    ppcp_put_cmd(peer->ppcp.get(), id, text, tdu_str_len(text), nullptr, nullptr);
}

// The result callback of a requested transfer: refuses a transfer that ends
// before it began.
void _refusal_sender(void* ctx, int32_t code, float) {
    xfer_src* src = static_cast<xfer_src*>(ctx);
    if (code <= XFER_RES_DONE || src->begun) return;
    char text[256];
    snprintf(text, sizeof text, "mid=%s;res=%d", src->mid, code);
    _put(src->peer.get(), PPCP_CMD_XFER_REFUSED, text);
}

void _report(xfer_src* src, int32_t code, float progress) {
    if (src->result_fn) src->result_fn(src->result_ctx, code, progress);
}

void _update_peer_progress(_peer* peer) {
    float progress = _xfer_src_peer_progress(peer);
    c3_ref<_peer> keep = c3_ref<_peer>::retain(peer);
    dispatch_async(peer->queue.get(), [keep, progress] {
        if (keep->xfer_progress_fn) keep->xfer_progress_fn(keep->xfer_progress_ctx, progress);
    });
}

// ---- turns ("rx_queue") ------------------------------------------------------------

void _start(xfer_src* src);

// Starts the waiting sources while turns are free; those of a controller
// that left meanwhile are dropped.
void _next_turns(_peer* peer) {
    c3_obj_list* waiting = peer->xfer_waiting.get();
    while (peer->xfer_turns < XFER_SRC_MAX_RUNNING && waiting->count > 0) {
        c3_ref<xfer_src> src = c3_ref<xfer_src>::retain(static_cast<xfer_src*>(c3_obj_list_get(waiting, 0)));
        c3_obj_list_remove(waiting, 0);
        if (src->epoch != peer->xfer_epoch) continue;
        src->has_turn = 1;
        peer->xfer_turns++;
        _start(src.get());
    }
}

void _take_turn(xfer_src* src) {
    c3_obj_list_add(src->peer->xfer_waiting.get(), src);
    _next_turns(src->peer.get());
}

void _give_turn(xfer_src* src) {
    if (!src->has_turn) return;
    src->has_turn = 0;
    src->peer->xfer_turns--;
    _next_turns(src->peer.get());
}

// ---- ending ---------------------------------------------------------------------

// A transfer that ended before it began: result 3 or 4 (or 5 when its
// controller left meanwhile, which says nothing). "rx_queue".
void _end_early(xfer_src* src, int32_t code) {
    _give_turn(src);
    if (code != XFER_RES_CANCELLED) _on_peer_queue(src, [code](xfer_src* s) { _report(s, code, 0); });
}

void _finish(xfer_src* src) {
    _peer* peer = src->peer.get();
    int32_t index = c3_obj_list_index_of(peer->xfer_srcs.get(), src);
    c3_ref<xfer_src> keep = c3_ref<xfer_src>::retain(src);
    if (index >= 0) c3_obj_list_remove(peer->xfer_srcs.get(), index);
    _give_turn(src);
    if (src->report_to_peer) _update_peer_progress(peer);
    int32_t result = src->result.load();
    bool tell = !src->ended_by_peer;
    _on_peer_queue(src, [result, tell](xfer_src* s) {
        if (tell) {
            char text[256];
            snprintf(text, sizeof text, "mid=%s;ssrc=0x%08" PRIx32 ";pt=%d;res=%d", s->mid, XFER_SSRC, s->pt,
                     result);
            _put(s->peer.get(), PPCP_CMD_XFER_END, text);
            rtp_sdr_kick(&s->peer->sender);
        }
        _report(s, result, result == XFER_RES_DONE ? 1.0f : s->progress);
        // The file is closed now, not when the last reference goes.
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
    });
    if (peer->xfer_srcs->count == 0) {
        TDU_LOG_LIMITED("peer", TDU_LOG_INFO, "peer: no more xfer_src");
        if (peer->end_xfer_pending) {
            peer->end_xfer_pending = 0;
            void (*fn)(void*) = peer->end_xfer_fn;
            void* ctx = peer->end_xfer_ctx;
            peer->end_xfer_fn = nullptr;
            peer->end_xfer_ctx = nullptr;
            if (fn) {
                c3_ref<_peer> kp = c3_ref<_peer>::retain(peer);
                dispatch_async(peer->queue.get(), [kp, fn, ctx] { fn(ctx); });
            }
        }
    }
}

// ---- the sending thread -------------------------------------------------------

bool _acked(const xfer_src* src, int64_t block) {
    return (src->bitmap[block >> 3].load(std::memory_order_relaxed) & (0x80 >> (block & 7))) != 0;
}

// Sleeps up to ms, waking early for a cancel or a new schedule.
void _wait(xfer_src* src, int64_t ms) {
    std::unique_lock<std::mutex> lock(src->lock);
    src->wake.wait_for(lock, std::chrono::milliseconds(ms),
                       [src] { return src->cancel.load() || src->posted; });
}

// Acknowledgements come back a while after their blocks went out: the
// receiver gathers them in batches and the command channel delivers them in
// turn. A new pass waits about that long after the last one, so that it
// resends the blocks that were lost rather than those whose acknowledgement
// is still on its way. The delay is measured on one block at a time.
constexpr int64_t _ACK_DELAY_FIRST_MS = 100; // until one was measured
constexpr int64_t _ACK_DELAY_MIN_MS = 10;
constexpr int64_t _ACK_DELAY_MAX_MS = 2000;

struct _sender_state {
    int32_t rate = XFER_SRC_INITIAL_RATE;
    int64_t window_bytes = 0;
    int64_t window_start = 0;
    uint16_t seq = 0;
    std::vector<xfer_src_step> steps;
    size_t next_step = 0;
    int64_t probe_block = -1; // the block whose acknowledgement is timed
    int64_t probe_sent_ms = 0;
    int64_t ack_delay_ms = _ACK_DELAY_FIRST_MS;
    bool sharing = false;  // counted in the peer's xfer_sending
    bool awaiting = false; // between two passes, sending nothing
};

// Counts the transfer among the peer's transfers that send, or no longer.
// Only one whose own schedule lets it send (rate above 0) takes a share of
// the peer's rate: a receiver that lets its transfers take turns pauses the
// others, and the one whose turn it is gets the whole rate it was given.
// One that waits for acknowledgements between two passes sends nothing, so
// it leaves its share to the others meanwhile.
void _share(xfer_src* src, _sender_state* st, bool sending) {
    if (st->sharing == sending) return;
    st->sharing = sending;
    if (sending)
        src->peer->xfer_sending++;
    else
        src->peer->xfer_sending--;
}

// Times the acknowledgement of one block: a block sent (again) while none
// is timed becomes the probe, and its acknowledgement gives a sample.
void _time_ack(xfer_src* src, _sender_state* st, int64_t sent_block) {
    int64_t now = tdu_mtime_ms();
    if (st->probe_block >= 0 && _acked(src, st->probe_block)) {
        int64_t sample = std::clamp(now - st->probe_sent_ms, _ACK_DELAY_MIN_MS, _ACK_DELAY_MAX_MS);
        st->ack_delay_ms = (st->ack_delay_ms + 3 * sample) / 4;
        st->probe_block = -1;
    }
    if (sent_block >= 0 && (st->probe_block < 0 || st->probe_block == sent_block)) {
        st->probe_block = sent_block;
        st->probe_sent_ms = now;
    }
}

// How many of the first `blocks` blocks are acknowledged.
int64_t _acked_count(const xfer_src* src, int64_t blocks) {
    int64_t n = 0, whole = blocks / 8;
    for (int64_t i = 0; i < whole; i++)
        n += std::popcount(src->bitmap[i].load(std::memory_order_relaxed));
    for (int64_t block = whole * 8; block < blocks; block++)
        n += _acked(src, block);
    return n;
}

void _follow_schedule(xfer_src* src, _sender_state* st);

// Between two passes: waits about one acknowledgement delay, and on while
// acknowledgements keep coming in (up to the longest delay), or less when
// every block is acknowledged meanwhile. False when cancelled.
bool _await_acks(xfer_src* src, _sender_state* st, int64_t blocks) {
    st->awaiting = true;
    struct resume {
        _sender_state* st;
        ~resume() { st->awaiting = false; }
    } resume{st};
    int64_t start = tdu_mtime_ms(), until = start + st->ack_delay_ms;
    int64_t acked = _acked_count(src, blocks);
    for (;;) {
        if (src->cancel.load()) return false;
        _follow_schedule(src, st); // takes a posted schedule, which would end every wait at once
        _time_ack(src, st, -1);
        int64_t now = tdu_mtime_ms(), n = _acked_count(src, blocks);
        if (n == blocks) return true;
        if (n > acked) {
            acked = n;
            until = std::min(std::max(until, now + st->ack_delay_ms / 2), start + _ACK_DELAY_MAX_MS);
        }
        if (now >= until) return true;
        _wait(src, std::min<int64_t>(until - now, 10));
    }
}

// Takes the schedule posted last and the steps that fell due.
void _follow_schedule(xfer_src* src, _sender_state* st) {
    {
        std::lock_guard<std::mutex> lock(src->lock);
        if (src->posted) {
            st->steps = std::move(*src->posted);
            src->posted.reset();
            st->next_step = 0;
        }
    }
    int64_t now = tdu_mtime_ms();
    while (st->next_step < st->steps.size() && now >= st->steps[st->next_step].at_ms) {
        st->rate = st->steps[st->next_step++].rate;
        TDU_LOG_LIMITED("xfer_src", TDU_LOG_INFO, "xfer_src: mode=1 target_rate=%d", st->rate);
        st->window_bytes = 0;
        st->window_start = now;
    }
    _share(src, st, st->rate > 0 && !st->awaiting);
}

enum { _GO, _SKIP, _CANCELLED };

// Waits until the rate lets the block go.
int _pace(xfer_src* src, _sender_state* st, int64_t block) {
    for (;;) {
        _follow_schedule(src, st);
        int64_t wait = 0;
        // A rate of 0 pauses; a negative rate from the wire pauses as well
        // instead of lifting every limit. The rate is the peer's: the
        // transfers that may send now share it.
        if (st->rate > 0) {
            int64_t rate = std::max<int64_t>(1, st->rate / std::max(1, src->peer->xfer_sending.load()));
            wait = st->window_bytes * 1000 / rate - (tdu_mtime_ms() - st->window_start);
            if (wait <= 100) {
                if (wait > 0) _wait(src, wait);
                if (src->cancel.load()) return _CANCELLED;
                return _GO;
            }
        }
        _wait(src, 100);
        if (src->cancel.load()) return _CANCELLED;
        if (_acked(src, block)) return _SKIP;
    }
}

int32_t _send_file(xfer_src* src, _sender_state* st) {
    int64_t blocks = xfer_wire_block_count(src->size);
    if (blocks == 0) return XFER_RES_DONE;
    st->window_start = tdu_mtime_ms();
    _share(src, st, st->rate > 0);
    uint8_t packet[XFER_PACKET_MAX];
    for (;;) {
        bool sent = false;
        for (int64_t block = 0; block < blocks; block++) {
            if (src->cancel.load()) return XFER_RES_CANCELLED;
            if (_acked(src, block)) continue;
            int go = _pace(src, st, block);
            if (go == _CANCELLED) return XFER_RES_CANCELLED;
            if (go == _SKIP) continue;
            int64_t now = tdu_mtime_ms();
            if (now - st->window_start > 4000 || st->window_bytes > 100000) {
                st->window_bytes = 0;
                st->window_start = now;
            }
            int64_t offset = block * XFER_BLOCK_SIZE;
            int32_t length = static_cast<int32_t>(std::min<int64_t>(XFER_BLOCK_SIZE, src->size - offset));
            // The protocol has no checksum: a block the file no longer holds
            // ends the transfer rather than going out with other bytes.
            ssize_t n;
            do {
                n = pread(src->fd, packet + XFER_HEADER_SIZE, static_cast<size_t>(length), offset);
            } while (n < 0 && errno == EINTR);
            if (n != length) {
                TDU_LOG_LIMITED("xfer_src", TDU_LOG_WARNING,
                                "xfer_src: WARNING: block %" PRId64
                                " of %s could not be read (%zd of %d bytes)",
                                block, src->path, n, length);
                return XFER_RES_FILE_ERROR;
            }
            xfer_wire_put_header(packet, src->pt, st->seq++, static_cast<uint32_t>(block));
            com_ops_tx_update(src->ops);
            com_ops_send(src->ops, packet, XFER_HEADER_SIZE + length);
            st->window_bytes += XFER_HEADER_SIZE + length;
            sent = true;
            _time_ack(src, st, block);
        }
        if (!sent) return XFER_RES_DONE;
        if (!_await_acks(src, st, blocks)) return XFER_RES_CANCELLED;
    }
}

int32_t _thread_main(void* ctx) {
    xfer_src* src = static_cast<xfer_src*>(ctx);
    // Whichever way the sending ends, its share goes with it.
    _sender_state st;
    src->result.store(_send_file(src, &st));
    _share(src, &st, false);
    // The thread's reference goes with the finishing step.
    c3_ref<xfer_src> ref = c3_ref<xfer_src>::adopt(src);
    dispatch_async(udp_con_rx_queue(), [ref] { _finish(ref.get()); });
    return 0;
}

// ---- request, resolution, opening ------------------------------------------------

void _open(xfer_src* src) {
    _peer* peer = src->peer.get();
    // The controller that asked is gone: nothing to send to, nobody to tell.
    if (peer->state.load() != PEER_STATE_CONNECTED || src->epoch != peer->xfer_epoch) {
        _end_early(src, XFER_RES_CANCELLED);
        return;
    }
    // Sized through the open file: what is sent is what was sized. Only a
    // regular file can be sent (a segmented recording is a folder).
    struct stat st;
    src->fd = open(src->path, O_RDONLY | O_CLOEXEC);
    if (src->fd < 0 || fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        _end_early(src, XFER_RES_FILE_ERROR);
        return;
    }
    src->size = st.st_size;
    int64_t bytes = (xfer_wire_block_count(src->size) + 7) / 8;
    if (bytes > INT32_MAX) { // not a size the bitmap can take
        _end_early(src, XFER_RES_FILE_ERROR);
        return;
    }
    src->bitmap.reset(new (std::nothrow) std::atomic<uint8_t>[static_cast<size_t>(bytes ? bytes : 1)]());
    if (!src->bitmap) {
        _end_early(src, XFER_RES_FILE_ERROR);
        return;
    }
    src->bitmap_size = static_cast<int32_t>(bytes);
    src->pt = xfer_wire_next_pt(peer->last_xfer_pt);
    peer->last_xfer_pt = src->pt;
    src->ops = peer->connector->ops;
    c3_obj_list_add(peer->xfer_srcs.get(), src);
    src->begun = 1;
    src->last_report_ms = tdu_mtime_ms();
    _on_peer_queue(src, [](xfer_src* s) {
        const char* slash = strrchr(s->path, '/');
        const char* name = slash ? slash + 1 : s->path;
        char text[1024];
        int n = snprintf(text, sizeof text, "mid=%s;ssrc=0x%08" PRIx32 ";pt=%d;size=%lld;name=", s->mid,
                         XFER_SSRC, s->pt, static_cast<long long>(s->size));
        if (n > 0 && n < static_cast<int>(sizeof text)) {
            ppcp_par_enc_val(text + n, static_cast<int32_t>(sizeof text) - n, name);
            _put(s->peer.get(), PPCP_CMD_XFER_BEGIN, text);
            rtp_sdr_kick(&s->peer->sender);
        }
        tdu_thread* thread = nullptr;
        c3_retain(s); // the thread's reference
        if (tdu_thread_create(&thread, _thread_main, s, "xfer send", true) != 0) {
            TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot start the thread \"xfer send\"");
        }
    });
}

void _resolved(void* ctx) {
    // Peer queue; ctx carries a reference.
    c3_ref<xfer_src> src = c3_ref<xfer_src>::adopt(static_cast<xfer_src*>(ctx));
    c3_ref<c3_string> url = src->holder->get_resolved_url();
    char* path = url && url->buf ? peer_file_path_from_url(url->buf) : nullptr;
    // Only what lies in the media folder leaves the machine, also when a
    // file there is a symbolic link to somewhere else.
    if (path && !mlib_is_in_media_dir(path)) {
        TDU_LOG_LIMITED("xfer_src", TDU_LOG_WARNING, "xfer_src: WARNING: %s is outside the media folder",
                        path);
        free(path);
        path = nullptr;
    }
    src->path = path;
    _on_rx_queue(src.get(), [](xfer_src* s) {
        if (s->path)
            _open(s);
        else
            _end_early(s, XFER_RES_NOT_FOUND);
    });
}

void _start(xfer_src* src) {
    _on_peer_queue(src, [](xfer_src* s) {
        c3_ref<c3_string> url = mlib_create_mid_url(s->mid);
        s->holder = url_resolver_default_prepare(url.get());
        c3_retain(s);
        s->holder->invoke_when_resolved(s->peer->queue.get(), s, _resolved);
    });
}

xfer_src* _find(_peer* peer, int32_t pt) {
    c3_obj_list* list = peer->xfer_srcs.get();
    for (int32_t i = 0; i < list->count; i++) {
        xfer_src* src = static_cast<xfer_src*>(c3_obj_list_get(list, i));
        if (src->pt == pt) return src;
    }
    return nullptr;
}

// ---- commands ("rx_queue") -------------------------------------------------------

void _cmd_req(_peer* peer, const uint8_t* payload, int32_t length) {
    c3_ref<xfer_src> src = xfer_src_create(peer);
    const char *b = nullptr, *e = nullptr;
    if (ppcp_par_find(reinterpret_cast<const char*>(payload), length, "mid", &b, &e)) {
        size_t n = std::min<size_t>(static_cast<size_t>(e - b), sizeof src->mid - 1);
        memcpy(src->mid, b, n);
        src->mid[n] = 0;
    }
    src->result_fn = _refusal_sender;
    src->result_ctx = src.get();
    src->report_to_peer = 1;
    src->epoch = peer->xfer_epoch;
    if (peer->xfer_waiting->count >= XFER_SRC_MAX_WAITING) {
        TDU_LOG_LIMITED("xfer_src", TDU_LOG_WARNING,
                        "xfer_src: WARNING: %d transfer requests wait already; request refused",
                        XFER_SRC_MAX_WAITING);
        _end_early(src.get(), XFER_RES_FILE_ERROR);
        return;
    }
    _take_turn(src.get());
}

void _cmd_ack(_peer* peer, const uint8_t* payload, int32_t length) {
    xfer_wire_ack ack;
    int32_t r = xfer_wire_ack_parse(payload, length, &ack);
    if (r == XFER_WIRE_ACK_IGNORED) return;
    xfer_src* src =
        r == XFER_WIRE_ACK_OK ? _find(peer, ack.pt) : (length >= 2 ? _find(peer, payload[1]) : nullptr);
    if (!src) return;
    if (r != XFER_WIRE_ACK_OK || !_xfer_src_apply_ack(src, ack.first_byte, ack.bits, ack.count)) {
        TDU_LOG_LIMITED("xfer_src", TDU_LOG_WARNING, "xfer_src: WARNING: inconsistent ack");
        return;
    }
    int64_t now = tdu_mtime_ms();
    if (now - src->last_report_ms <= 1000) return;
    src->last_report_ms = now;
    float progress = src->progress;
    _on_peer_queue(src, [progress](xfer_src* s) { _report(s, XFER_RES_PROGRESS, progress); });
    if (src->report_to_peer) _update_peer_progress(peer);
}

void _cmd_control(_peer* peer, const uint8_t* payload, int32_t length) {
    xfer_wire_control control;
    if (!xfer_wire_control_parse(payload, length, &control)) return;
    xfer_src* src = _find(peer, control.pt);
    if (!src) return;
    auto steps = std::make_unique<std::vector<xfer_src_step>>(_xfer_src_schedule(&control, tdu_mtime_ms()));
    {
        std::lock_guard<std::mutex> lock(src->lock);
        src->posted = std::move(steps);
    }
    src->wake.notify_all();
}

void _cmd_cancel(_peer* peer, const uint8_t* payload, int32_t length) {
    char value[16];
    if (!ppcp_par_get(value, sizeof value, reinterpret_cast<const char*>(payload), length, "pt")) return;
    xfer_src* src = _find(peer, atoi(value));
    if (!src) return;
    src->cancel.store(1);
    src->wake.notify_all();
}

void _cmd_stat(_peer* peer, const uint8_t* payload, int32_t length) {
    xfer_wire_stat stat;
    if (!xfer_wire_stat_parse(payload, length, &stat)) return;
    int64_t count = 0, rate = 0;
    if (!xfer_wire_stat_figures(&stat, peer->xfer_srcs->count, &count, &rate)) return;
    TDU_LOG_LIMITED("peer", TDU_LOG_INFO, "peer: rx xfer stat: count=%" PRId64 " delay=%d rate=%" PRId64 "",
                    count, stat.delay, rate);
}

// The receiving side's commands: this program keeps no transfer
// destinations, so a begun transfer is cancelled at once and the others
// have nothing to end.
void _cmd_begin(_peer* peer, const uint8_t* payload, int32_t length) {
    char value[16];
    if (!ppcp_par_get(value, sizeof value, reinterpret_cast<const char*>(payload), length, "pt")) return;
    TDU_LOG_LIMITED("xfer_src", TDU_LOG_INFO, "xfer-dst cancel on begin");
    char text[32];
    snprintf(text, sizeof text, "pt=%d", atoi(value));
    std::string t = text;
    c3_ref<_peer> keep = c3_ref<_peer>::retain(peer);
    dispatch_async(peer->queue.get(), [keep, t] { _put(keep.get(), PPCP_CMD_XFER_CANCEL, t.c_str()); });
}

} // namespace

bool _xfer_src_apply_ack(xfer_src* src, uint32_t first_byte, const uint8_t* bits, int32_t count) {
    if (count < 0 || int64_t{first_byte} + count > src->bitmap_size) return false;
    for (int32_t i = 0; i < count; i++) {
        std::atomic<uint8_t>& byte = src->bitmap[first_byte + static_cast<uint32_t>(i)];
        uint8_t old = byte.load(std::memory_order_relaxed);
        uint8_t now = static_cast<uint8_t>(old | bits[i]);
        byte.store(now, std::memory_order_relaxed);
        // The sum follows the bitmap: a repeated acknowledgement adds nothing.
        src->bitmap_sum += now - old;
    }
    float p = src->bitmap_size ? static_cast<float>(static_cast<double>(src->bitmap_sum) /
                                                    (static_cast<double>(src->bitmap_size) * 256.0))
                               : 1.0f;
    src->progress = p >= 1.0f ? 0.999f : p;
    return true;
}

std::vector<xfer_src_step> _xfer_src_schedule(const xfer_wire_control* control, int64_t now_ms) {
    std::vector<xfer_src_step> steps;
    int64_t at = now_ms;
    for (int32_t i = 0; i < control->count; i++) {
        at += control->delay_ms[i];
        steps.push_back({at, control->rate[i]});
    }
    steps.push_back({at + XFER_SRC_SCHEDULE_TAIL_MS, 0});
    return steps;
}

float _xfer_src_peer_progress(_peer* peer) {
    float progress = 1.0f;
    c3_obj_list* list = peer->xfer_srcs.get();
    for (int32_t i = 0; i < list->count; i++) {
        xfer_src* src = static_cast<xfer_src*>(c3_obj_list_get(list, i));
        if (src->report_to_peer) progress *= src->progress;
    }
    return progress;
}

void peer_xfer_push(_peer* peer, const char* mid, xfer_src_result_fn fn, void* ctx) {
    c3_ref<xfer_src> src = xfer_src_create(peer);
    tdu_strlcpy(src->mid, mid ? mid : "", sizeof src->mid);
    src->result_fn = fn;
    src->result_ctx = ctx;
    c3_ref<xfer_src> keep = src;
    dispatch_async(udp_con_rx_queue(), [keep] {
        keep->epoch = keep->peer->xfer_epoch;
        _take_turn(keep.get());
    });
}

void _peer_xfer_command(_peer* peer, int32_t id, const uint8_t* payload, int32_t length) {
    switch (id) {
    case PPCP_CMD_XFER_REQ:
        _cmd_req(peer, payload, length);
        break;
    case PPCP_CMD_XFER_CANCEL:
        _cmd_cancel(peer, payload, length);
        break;
    case PPCP_CMD_XFER_ACK:
        _cmd_ack(peer, payload, length);
        break;
    case PPCP_CMD_XFER_STAT:
        _cmd_stat(peer, payload, length);
        break;
    case PPCP_CMD_XFER_CONTROL:
        _cmd_control(peer, payload, length);
        break;
    case PPCP_CMD_XFER_BEGIN:
        _cmd_begin(peer, payload, length);
        break;
    default: // XFER_REFUSED, XFER_END: no destination waits for them
        break;
    }
}

void peer_end_transfers(_peer* peer, void (*fn)(void* ctx), void* ctx) {
    c3_ref<_peer> keep = c3_ref<_peer>::retain(peer);
    auto step = [keep, fn, ctx] {
        _peer* p = keep.get();
        // Transfers still resolving see the new epoch and never begin;
        // those waiting for a turn are dropped.
        p->xfer_epoch++;
        while (p->xfer_waiting->count > 0)
            c3_obj_list_remove(p->xfer_waiting.get(), 0);
        c3_obj_list* list = p->xfer_srcs.get();
        if (list->count == 0) {
            if (fn) dispatch_async(p->queue.get(), [keep, fn, ctx] { fn(ctx); });
            return;
        }
        for (int32_t i = 0; i < list->count; i++) {
            xfer_src* src = static_cast<xfer_src*>(c3_obj_list_get(list, i));
            src->ended_by_peer = 1;
            src->cancel.store(1);
            src->wake.notify_all();
        }
        p->end_xfer_fn = fn;
        p->end_xfer_ctx = ctx;
        p->end_xfer_pending = 1;
    };
    if (dispatch_queue_is_current(udp_con_rx_queue()))
        step();
    else
        dispatch_async(udp_con_rx_queue(), step);
}
