/*
 * Gives a NAL-unit source two paths to the network. Media calls go straight to the packetiser on
 * the calling queue, while the begin and end announcements are dispatched to the server's queue,
 * each holding a reference to the stream. Neither path waits for the other.
 */
#include "peer/h264/ostm_h264.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

const c3_class ostm_h264_class = {"ostm_h264", nullptr};

namespace {

// The downcast holds because ostm_h264_create installs these slots on ostm_h264 objects.
ostm_h264* _me(mflow_nalu_pushable* p) {
    return static_cast<ostm_h264*>(p);
}

void _begin(mflow_nalu_pushable* p, const uint8_t* avcC, int size) {
    ostm_h264* me = _me(p);
    tdu_log("ostm_h264", TDU_LOG_INFO, "ostm_h264: begin");
    std::vector<uint8_t> record;
    // A null or empty avcC leaves the record empty, and the announcement then goes out with size
    // 0.
    if (avcC && size > 0) record.assign(avcC, avcC + size);
    auto keep = c3_ref<ostm_h264>::retain(me);
    // The block owns its copy of the record, so the caller's avcC may go once this call returns;
    // keep holds the server and params until the block has run.
    dispatch_async(me->server->queue.get(), [keep, record = std::move(record)]() {
        peer_send_stream_begin_avc(keep->server.get(), &keep->params, record.data(),
                                   static_cast<int32_t>(record.size()));
    });
    pac_h264_begin(me->pac.get());
}

int32_t _frame_start(mflow_nalu_pushable* p, int64_t pts_us, int32_t pts_minus_dts_us, int32_t time_base) {
    ostm_h264* me = _me(p);
    me->pts_us = pts_us;
    me->pts_minus_dts_us = pts_minus_dts_us;
    me->time_base = time_base;
    pac_h264_frame_start(me->pac.get(), pts_us, time_base);
    return 0;
}

void _push_nalu(mflow_nalu_pushable* p, const uint8_t* data, int size, int flags) {
    pac_h264_push_nalu(_me(p)->pac.get(), data, size, flags);
}

void _end(mflow_nalu_pushable* p) {
    ostm_h264* me = _me(p);
    tdu_log("ostm_h264", TDU_LOG_INFO, "ostm_h264: end");
    pac_h264_end(me->pac.get());
    auto keep = c3_ref<ostm_h264>::retain(me);
    dispatch_async(me->server->queue.get(), [keep]() { peer_send_stream_end(keep->server.get()); });
}

} // namespace

c3_ref<ostm_h264> ostm_h264_create(_peer* server, const _peer_stream_params* params) {
    auto* me = new (std::nothrow) ostm_h264();
    if (!me) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc OSTM_H264 object");
    auto ref = c3_ref<ostm_h264>::adopt(me);
    me->begin = _begin;
    me->frame_start = _frame_start;
    me->push_nalu = _push_nalu;
    me->end = _end;
    // The packetiser stores a plain pointer into the server, so the stream retains the server
    // below to keep that sender in place.
    me->pac = pac_h264_create(&server->sender);
    me->server = c3_ref<_peer>::retain(server);
    me->params = *params;
    return ref;
}

c3_ref<mflow_vumeter> ostm_h264_create_vumeter(ostm_h264* stream) {
    return pac_h264_create_vumeter(stream->pac.get());
}
