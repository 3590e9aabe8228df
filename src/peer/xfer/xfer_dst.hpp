// The receiving side of a media file transfer.
//
// A controller asks the other side for one media id (XFER_REQ). When the
// sender announces the file (XFER_BEGIN), the receiver takes the lock file
// of the id in the media library's "In progress" folder, reserves the data
// file at the announced size and writes every arriving 1024-byte block at
// its place through one descriptor. Received blocks are acknowledged in
// bitmap batches (closed after 2 s, a span of 4096 blocks or 32 bytes of
// gap), with at most 524 bytes of the command channel taken by
// acknowledgements not yet confirmed and at most 1024 batches waiting.
// At success (XFER_END 1 with every block in) the data is synced and the
// file moved into the media folder under the sender's name (made unique,
// never replacing a file) or the id's own file name. When that move fails,
// the data file goes back under its own name, whole, with its bitmap.
//
// Resuming: while running, and at every end without success, the received
// bitmap is saved next to the data (the data it lists synced first; written
// under a temporary name, then renamed) with a header naming the transfer
// and the data file (inode number, birth time, generation). A later request
// for the same id whose announcement matches that header and whose data file
// is that very file, not cut short, starts from it and acknowledges those
// blocks at once, so the sender skips them; anything else starts over.
//
// Names from the other side are checked: the sender's name is used only as
// one plain path component, an extension only when it is 1 to 10 of
// [a-z0-9] once lower-cased and names none of the media library's own kinds;
// the side files are the percent-escaped id and a suffix.
//
// Queues: the data and the transfer commands run on "rx_queue"; channel puts
// and progress reports on the peer queue; whatever waits for the disk (the
// syncs and saves of the bitmap, the end's moves) on the process-wide queue
// "xfer sync", so that no datagram of the process waits for the disk.
#pragma once

#include "foundation/c3_obj.hpp"
#include "peer/base/peer.hpp"
#include "peer/xfer/xfer_wire.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// Results beside the sender's own.
inline constexpr int32_t XFER_DST_RES_BUSY = 6;     // lock not obtained, or the id is being received
inline constexpr int32_t XFER_DST_RES_NO_SPACE = 7; // the data file does not fit

inline constexpr int32_t XFER_DST_BATCH_BYTES = 512;
inline constexpr int32_t XFER_DST_PPCP_ROOM = 524;
inline constexpr int32_t XFER_DST_MAX_READY = 1024;
inline constexpr int64_t XFER_DST_BATCH_MS = 2000;
// How long a transfer waits for a word from its source: for XFER_BEGIN
// after its request (while no other transfer of the peer is receiving: a
// source serves a few at a time and keeps the rest waiting), for a data
// block while it runs. Only the time in which the sender may send counts:
// the rate scheduler lets the senders of several sources send in turns
// (4 s for each transfer, so a source waits 4 s for every transfer of the
// other sources before its next turn), and a sender that waits for its turn
// is not silent. A live sender
// sends within a second or so of its turn's start and pauses no longer than
// 2 s between passes; the camera side allows a silent controller as long.
inline constexpr int64_t XFER_DST_SILENCE_US = 10 * 1000 * 1000;

// What identifies a data file across renames; -1 where the file system
// does not report the field.
struct xfer_dst_file_id {
    uint64_t ino = 0;
    int64_t btime_s = -1;
    uint32_t btime_ns = 0;
    int64_t generation = -1;
};

struct xfer_dst;
// (receiver, state, progress): state 0 with a fraction while running, then
// the result with 1.0 once. On the peer queue.
typedef void (*xfer_dst_progress_fn)(xfer_dst* dst, uint32_t state, float progress);

struct xfer_dst_batch {
    int32_t first = 0;  // first block, a multiple of 8
    int32_t length = 0; // bitmap bytes
    uint8_t payload[8 + XFER_DST_BATCH_BYTES] = {0};
    int32_t cost() const { return (length + 15) & ~3; }
};

extern const c3_class xfer_dst_class;

struct xfer_dst : c3_obj {
    c3_ref<_peer> peer; // retained
    char mid[128] = {0};
    char name[256] = {0}; // the sender's name as announced ("unknown" when absent)
    int32_t pt = 0;
    int64_t size = 0;
    xfer_dst_progress_fn progress_fn = nullptr;
    void* progress_ctx = nullptr;

    // Guarded by lock (data on "rx_queue", confirmations, the peer queue,
    // the saves on "xfer sync"). The data and lock files, once the transfer
    // has ended, belong to the end's step on "xfer sync".
    std::mutex lock;
    int lock_fd = -1;
    int data_fd = -1;
    std::unique_ptr<uint8_t[]> received;
    std::unique_ptr<uint8_t[]> ack_pend;
    int32_t bitmap_size = 0;
    std::unique_ptr<xfer_dst_batch> batch; // open batch
    int64_t received_total = 0;
    int64_t batch_start = 0;
    int64_t last_progress = 0;
    int64_t last_saved = 0;
    bool dirty = false;        // blocks written since the bitmap was taken for a save
    bool save_pending = false; // a save waits on "xfer sync"
    xfer_dst_file_id data_id;  // of the data file, from the begin on
    int32_t state = 0;         // 0 requested, 1 starting, 2 running
    bool ended = false;
    std::deque<std::unique_ptr<xfer_dst_batch>> ready;
    std::deque<std::unique_ptr<xfer_dst_batch>> sent;
    int32_t ready_count = 0;
    int32_t ppcp_pending = 0;
    // Read by the rate scheduler.
    int32_t packets = 0;
    int32_t lost = 0;
    int32_t bytes = 0;
    uint16_t last_seq = 0;
    bool have_seq = false;
    char final_path[1024] = {0}; // set at success
    // The result of the source's XFER_REFUSED; 0 when the source did not
    // refuse. Set on "rx_queue" before the end is reported.
    int32_t refused = 0;
    // "rx_queue", set by the rate scheduler: the turn that its last schedule
    // gave the sender has run out (another source's turn began), so the
    // sender waits for its next one. A sender that was never given a
    // schedule sends at its own first rate.
    bool sender_paused = false;
    // "rx_queue": what xfer_dst_end_silent last saw of the source (the data
    // blocks received, -1 before the transfer began), when (µs of its
    // caller's clock, 0 before its first look) and whether the sender
    // waited for its turn then, and the silence counted since the source
    // was last heard: only the time in which the sender may send.
    int32_t heard_packets = -1;
    int64_t looked_us = 0;
    bool paused_at_look = false;
    int64_t silent_us = 0;
    // Set before the end report when the transfer ended because its source
    // fell silent: how long it was silent.
    std::atomic<int64_t> silent_ms{0};

    xfer_dst();
    ~xfer_dst() override;
};

// A new receiver in state 0 retaining the peer; out of memory is fatal.
c3_ref<xfer_dst> xfer_dst_create(_peer* peer);
void xfer_dst_set_progress(xfer_dst* dst, xfer_dst_progress_fn fn, void* ctx);
// Asks for mid (XFER_REQ). A second receiver for a mid being received ends
// at once with 6 and sends nothing; a mid the channel cannot carry ends
// with 4. Calling it twice is fatal.
void xfer_dst_req_media(xfer_dst* dst, const char* mid);
// Sends XFER_CANCEL when a transfer was announced, then ends. Any queue.
void xfer_dst_cancel(xfer_dst* dst, int32_t result);
// Ends the transfer once (later calls do nothing): data stops at once; the
// result (which a failed final move turns into 4) is reported after the file
// work. Any queue.
void xfer_dst_end(xfer_dst* dst, int32_t result);
// Ends every receiver of the peer with result (5: its connection closes).
// Any queue. done(ctx), when given, runs on "rx_queue" once each of them has
// finished its file work and left the peer's list.
void xfer_dst_end_all(_peer* peer, int32_t result = XFER_RES_CANCELLED, void (*done)(void* ctx) = nullptr,
                      void* ctx = nullptr);
// Ends with 4 (sending XFER_CANCEL when the transfer had begun) every
// receiver of peer whose source has said nothing of it for
// XFER_DST_SILENCE_US of the time in which its sender may send, by now_us
// (µs of the caller's clock, called at least once a second); what was
// received stays for a later request. "rx_queue".
void xfer_dst_end_silent(_peer* peer, int64_t now_us);
// True when a receiver of peer has begun on payload type pt ("rx_queue").
bool xfer_dst_pt_running(_peer* peer, int32_t pt);

// XFER_BEGIN, XFER_END and XFER_REFUSED for a receiver of this peer
// ("rx_queue"): false when no receiver waits for them.
bool _xfer_dst_command(_peer* peer, int32_t id, const uint8_t* payload, int32_t length);
// One data datagram's payload ("rx_queue"; exposed for tests).
void _xfer_dst_data(xfer_dst* dst, uint16_t seq, const uint8_t* payload, int32_t length,
                    int32_t datagram_length);
// The sender's name as one plain path component (not empty, not "." or
// "..", no '/', no "..", no control character), copied; else false and "".
bool xfer_dst_safe_name(char* out, int32_t size, const char* name);
// The lower-cased extension of name when it is [a-z0-9]{1,10} and names none
// of the media library's own kinds; else "".
void xfer_dst_extension(char* out, int32_t size, const char* name);
// The path of the side file of mid with suffix (".lock", ".ack", ".data").
int32_t xfer_dst_side_path(char* out, int32_t size, const char* mid, const char* suffix);
