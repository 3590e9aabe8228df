// The sending side of a media file transfer.
//
// A receiver asks for a media id (XFER_REQ); the source resolves "mid:" and
// the id through the process-wide URL resolver to a file inside the media
// folder, announces it (XFER_BEGIN with a payload type of its own) and a
// thread of its own ("xfer send") sends the file as 1024-byte blocks in RTP
// packets, in passes over the blocks that the receiver has not acknowledged
// yet, at the rate the receiver's schedules (XFER_CONTROL) allow, until
// every block is acknowledged (XFER_END 1) or the transfer is cancelled
// (XFER_END 5). A request that finds no file is refused (XFER_REFUSED 3), a
// file that cannot be opened is refused with 4, and a file that shrinks
// while it is sent ends the transfer with 4: a block is never sent with
// bytes that were not read from the file. Because the receiver keeps its
// bitmap, asking again for the same media id resumes: the sender skips what
// the first acknowledgement of the new transfer covers.
//
// Queues: the commands are handled on "rx_queue", which owns the peer's list
// of sources, the bitmaps' writers and finishing; resolution, XFER_BEGIN,
// XFER_END and every callback run on the peer queue. The sending thread
// reads the bitmap (atomic bytes), the cancel flag and the posted schedule
// (under the source's lock).
#pragma once

#include "foundation/c3_obj.hpp"
#include "library/url_resolver.hpp"
#include "peer/base/peer.hpp"
#include "peer/transport/com.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Rate at which a transfer starts, in bytes per second.
inline constexpr int32_t XFER_SRC_INITIAL_RATE = 750000;
// Transfers of one peer that run at once; the others wait for a turn in the
// order they were asked for. The allowed rate is shared by all that send, so
// more at once would only add threads and open files, not speed; a few let a
// short file pass while a long one runs.
inline constexpr int32_t XFER_SRC_MAX_RUNNING = 4;
// Requests of one peer that wait for a turn at most; one more is refused
// (result 4) at once. Enough for a controller that asks for a whole media
// folder at once, and a bound on what a flood of requests can hold.
inline constexpr int32_t XFER_SRC_MAX_WAITING = 1024;
// A schedule ends with rate 0 this long after its last step: a receiver that
// stops sending schedules stops the transfer.
inline constexpr int64_t XFER_SRC_SCHEDULE_TAIL_MS = 10000;

// (context, code, progress): 0 progress report, 1 done, 3 not found, 4 file
// error, 5 cancelled.
typedef void (*xfer_src_result_fn)(void* ctx, int32_t code, float progress);

struct xfer_src_step {
    int64_t at_ms; // tdu_mtime_ms
    int32_t rate;  // bytes per second; 0 or less: paused
};

extern const c3_class xfer_src_class;

struct xfer_src : c3_obj {
    // Owned.
    c3_ref<_peer> peer; // retained
    char mid[128] = {0};
    int32_t pt = 0;
    int64_t size = 0;
    // One bit per block, most significant first; written on "rx_queue",
    // read by the sending thread.
    std::unique_ptr<std::atomic<uint8_t>[]> bitmap;
    int32_t bitmap_size = 0;
    char* path = nullptr; // heap text
    int fd = -1;
    com_ops ops{}; // the connector's, copied at opening
    std::atomic<uint8_t> cancel{0};
    c3_ref<url_holder> holder;
    xfer_src_result_fn result_fn = nullptr; // called on the peer queue
    void* result_ctx = nullptr;
    // "rx_queue".
    int64_t last_report_ms = 0;
    uint8_t begun = 0;
    uint8_t report_to_peer = 0;
    uint8_t ended_by_peer = 0; // peer_end_transfers: the controller is gone, XFER_END is not sent
    uint8_t has_turn = 0;      // counted in the peer's xfer_turns
    uint32_t epoch = 0;        // the peer's transfer epoch when requested
    int64_t bitmap_sum = 0;    // sum of the bitmap's byte values
    float progress = 0;
    // Written by the thread before finishing.
    std::atomic<int32_t> result{0};
    // The schedule the receive side posted last, taken by the thread.
    std::mutex lock;
    std::condition_variable wake;
    std::unique_ptr<std::vector<xfer_src_step>> posted;

    xfer_src();
    ~xfer_src() override;
};

// A new source retaining the peer; running out of memory is fatal.
c3_ref<xfer_src> xfer_src_create(_peer* peer);

// Starts a transfer of mid with the caller's result callback (on the peer
// queue): no XFER_REFUSED and no progress to the peer. Any queue.
void peer_xfer_push(_peer* peer, const char* mid, xfer_src_result_fn fn, void* ctx);
// The file-system path of a "file:" URL (heap copy, free), else NULL.
char* peer_file_path_from_url(const char* url);

// The transfer commands of a connected peer, on "rx_queue".
void _peer_xfer_command(_peer* peer, int32_t id, const uint8_t* payload, int32_t length);

// The progress of the sources that report to the peer, multiplied ("rx_queue").
float _xfer_src_peer_progress(_peer* peer);
// Applies an acknowledgement to the bitmap and returns the new progress;
// false when the bytes do not fit ("rx_queue"; exposed for tests).
bool _xfer_src_apply_ack(xfer_src* src, uint32_t first_byte, const uint8_t* bits, int32_t count);
// The steps of a schedule received at now_ms, with the closing pause.
std::vector<xfer_src_step> _xfer_src_schedule(const struct xfer_wire_control* control, int64_t now_ms);
