/*
 * Runs one RTMP connection to a server over an esocket, from handshake to close. rtmp_open does
 * the handshake on the caller's thread, then creates a dispatch queue and four sources on which
 * the later work runs. Received bytes go from _rx_step through _rx_parse and _chunk_end to
 * _handle_message, which replies to control messages or calls the callback of a waiting command.
 * Outgoing messages wait in one list per chunk stream, and _tx_pump sends them chunk by chunk.
 * Both directions leave bits in rx_wants and tx_wants, which _arm_events turns into resumed or
 * suspended sources. Commands and rtmp_close must be called on the connection's queue, and an
 * opened connection must finish closing before its last reference goes.
 */
#include "broadcast/rtmp.hpp"

#include "broadcast/rtmp_cmd.hpp"
#include "broadcast/rtmp_handshake.hpp"
#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"
#include "foundation/tdu_net.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <utility>

const c3_class rtmp_class = {"rtmp", &c3_obj_class};

namespace {

// Bits of rx_wants and tx_wants: wait until the socket is readable, wait until it is writable, or
// run again soon without waiting for the socket.
constexpr int32_t _want_read = 2;
constexpr int32_t _want_write = 4;
constexpr int32_t _want_asap = 8;

constexpr int32_t _dir_rx = 1;
constexpr int32_t _dir_tx = 2;

constexpr int32_t _t_set_chunk_size = 1;
constexpr int32_t _t_ack = 3;
constexpr int32_t _t_user_control = 4;
constexpr int32_t _t_window_ack_size = 5;

constexpr int32_t _control_cs = 2;
constexpr uint32_t _own_window = 1000000;
// Payload that has no buffer is read into a stack array of this size and thrown away.
constexpr int32_t _skip_scratch = 1024;
// One version byte and two blocks are what the peer sends in the handshake; they count as received
// bytes for the acknowledgements.
constexpr int32_t _handshake_bytes = 1 + 2 * RTMP_HANDSHAKE_BLOCK;

// Message header length by header form, without the basic header before it and the extended
// timestamp after it. Form 0 is 3 timestamp + 3 length + 1 type + 4 stream id = 11.
const int32_t _msg_hdr_len[4] = {11, 7, 3, 0};

// ---- errors ----------------------------------------------------------------------

void _raise_error(rtmp* me, int32_t kind, int32_t code, int32_t direction, const char* text) {
    if (kind < 1 || kind > 4) TDU_FATAL(TDU_ERR_ASSERTION, "undefined error case");
    // The first error wins, so error_cb runs at most once per open. The fields are filled before
    // the callback, which can therefore read them with rtmp_get_error. The text is kept as a
    // pointer, not copied.
    if (me->error_raised) return;
    me->error_kind = kind;
    me->error_code = code;
    me->error_direction = direction;
    me->error_text = text;
    me->error_raised = true;
    if (me->error_cb) me->error_cb(me->error_ctx, kind);
}

void _protocol_error(rtmp* me, const char* what) {
    tdu_log("rtmp", TDU_LOG_WARNING, "rtmp: protocol error from the server: %s", what);
    _raise_error(me, RTMP_ERR_SYSTEM, EPROTO, _dir_rx, strerror(EPROTO));
}

// Maps a failed recv/send (r < 1) to the wants bits or an error.
void _socket_result(rtmp* me, int32_t r, int32_t direction, int32_t* wants) {
    // The wanted bit need not match the direction: a send can ask for readability, and then
    // tx_wants holds _want_read.
    if (r == ESOCKET_WANT_READ) {
        *wants |= _want_read;
    } else if (r == ESOCKET_WANT_WRITE) {
        *wants |= _want_write;
    } else if (r == ESOCKET_CLOSED) {
        _raise_error(me, RTMP_ERR_CLOSED, 0, direction, RTMP_TEXT_CLOSED);
    } else if (r == ESOCKET_SYS_ERROR) {
        int32_t e = me->io->sys_error(me->io);
        // A reset or broken pipe means that the peer is gone, so it gets the same kind as an
        // orderly close, but keeps its errno as the code where the orderly close has 0.
        if (e == ECONNRESET || e == EPIPE)
            _raise_error(me, RTMP_ERR_CLOSED, e, direction, me->io->sys_error_text(me->io));
        else
            _raise_error(me, RTMP_ERR_SYSTEM, e, direction, me->io->sys_error_text(me->io));
    } else {
        _raise_error(me, RTMP_ERR_TLS, me->io->tls_error(me->io), direction, me->io->tls_error_text(me->io));
    }
}

// ---- sending -----------------------------------------------------------------------

// The watch sees the sender move, or wait for the socket.
void _sent(rtmp* me) {
    me->tx_blocked = false;
    me->tx_moved = true;
}

void _send_failed(rtmp* me, int32_t r) {
    // Only waiting for the socket counts as blocked. After a real error the flag is false, and
    // _watch_tick stops at error_kind anyway.
    me->tx_blocked = r == ESOCKET_WANT_READ || r == ESOCKET_WANT_WRITE;
    _socket_result(me, r, _dir_tx, &me->tx_wants);
}

// Gives every unsent message back through its completion, as if it had been sent. It also forgets
// a chunk that is partly on the wire, so it fits only a connection that will send no more.
void _drop_queued(rtmp* me) {
    for (auto& cs : me->tx_streams) {
        rtmp_msg* m = cs->first;
        // The list is detached before the completions run, and next is read before each one,
        // because a completion may free its message.
        cs->first = cs->last = nullptr;
        while (m) {
            rtmp_msg* next = m->next;
            m->next = nullptr;
            m->busy = false;
            m->completion(m, m->completion_ctx);
            m = next;
        }
    }
    me->tx_hdr_len = me->tx_hdr_sent = 0;
    me->tx_chunk_len = me->tx_chunk_sent = 0;
}

// Writes the header of the next chunk of cs's first message into tx_hdr.
void _build_header(rtmp* me, rtmp_tx_cs* cs, const rtmp_msg* m) {
    // Picks the shortest header the stream's history allows: form 0 carries everything, 1 leaves
    // out the message stream id, 2 holds only the delta, 3 holds nothing. Example: after a form 0
    // header at timestamp 40, a message of the same type, length and stream at 80 has delta 40,
    // equal to last_delta, and takes form 3.
    int32_t form;
    uint32_t delta = m->timestamp - cs->last_timestamp; // a backwards timestamp gets form 0
    if (m->sent > 0) {
        form = 3;
    } else if (delta <= 0x7FFFFF && m->msg_stream_id != 0 && m->msg_stream_id == cs->last_msg_stream_id) {
        if (m->type == cs->last_type && m->length == cs->last_length)
            form = delta == cs->last_delta ? 3 : 2;
        else
            form = 1;
    } else {
        // Message stream 0 always lands here, and so does a step back in time: timestamp 10 after
        // 20 gives the unsigned delta 0xFFFFFFF6, far above 0x7FFFFF.
        form = 0;
    }
    tdu_bw bw;
    tdu_bw_init(&bw, me->tx_hdr, sizeof me->tx_hdr);
    int32_t id = cs->cs_id;
    // The basic header takes 1, 2 or 3 bytes. With form 0, id 2 is the byte 02, id 70 is 00 06 (70
    // - 64 = 6), and id 400 is 01 50 01 (400 - 64 = 336 = 0x150, low byte first).
    if (id <= 63) {
        tdu_bw_u8(&bw, uint32_t(form << 6 | id));
    } else if (id <= 319) {
        tdu_bw_u8(&bw, uint32_t(form << 6));
        tdu_bw_u8(&bw, uint32_t(id - 64));
    } else {
        tdu_bw_u8(&bw, uint32_t(form << 6 | 1));
        tdu_bw_u16le(&bw, uint32_t(id - 64));
    }
    if (m->sent > 0) {
        // Continuation chunks repeat the extended timestamp when the message's first header had
        // one; _rx_parse expects the same of the peer.
        if (cs->ext_ts) tdu_bw_u32be(&bw, m->timestamp);
    } else if (form == 0) {
        // 0xFFFFFF in the 3-byte field announces four more bytes, so that value itself must be
        // sent in the long way too.
        bool ext = m->timestamp >= 0xFFFFFF;
        tdu_bw_u24be(&bw, ext ? 0xFFFFFF : m->timestamp);
        tdu_bw_u24be(&bw, uint32_t(m->length));
        tdu_bw_u8(&bw, uint32_t(m->type));
        tdu_bw_u32le(&bw, m->msg_stream_id);
        if (ext) tdu_bw_u32be(&bw, m->timestamp);
        cs->ext_ts = ext;
        cs->last_msg_stream_id = m->msg_stream_id;
        // After form 0 the delta is the timestamp itself, just as _rx_parse sets ts_delta. If it
        // was extended it is at least 0xFFFFFF, which no accepted delta (up to 0x7FFFFF) can
        // equal, so a new message never takes form 3 while ext_ts is set.
        delta = m->timestamp;
    } else if (form == 1 || form == 2) {
        tdu_bw_u24be(&bw, delta);
        if (form == 1) {
            tdu_bw_u24be(&bw, uint32_t(m->length));
            tdu_bw_u8(&bw, uint32_t(m->type));
        }
        cs->ext_ts = false;
    }
    TDU_ASSERT(tdu_bw_ok(&bw));
    // The history moves only with the first chunk of a message. Forms 2 and 3 were chosen because
    // type and length are unchanged, so these need no update.
    if (m->sent == 0) {
        cs->last_timestamp = m->timestamp;
        cs->last_delta = delta;
        if (form <= 1) {
            cs->last_type = m->type;
            cs->last_length = m->length;
        }
    }
    me->tx_hdr_len = int32_t(bw.pos);
    me->tx_hdr_sent = 0;
    // With a chunk size of 128, a message of 300 bytes goes out as 128, 128 and 44. An empty
    // message gets a header with no payload and is complete after it.
    me->tx_chunk_len = std::min(me->tx_chunk_size, m->length - m->sent);
    me->tx_chunk_sent = 0;
}

// Sends at most one chunk per call and reports in tx_wants: a socket bit when blocked, _want_asap
// when it should be called again, 0 when nothing is queued or an error stands. Returning after
// each chunk lets receiving take its turn and gives control messages a chance to go first.
void _tx_pump(rtmp* me) {
    me->tx_wants = 0;
    if (me->error_kind) return;
    int32_t n = int32_t(me->tx_streams.size());
    rtmp_tx_cs* cs = nullptr;
    // A nonzero header length marks a chunk in progress. It must be finished on the same stream,
    // since bytes of another chunk in between would break the framing.
    if (me->tx_hdr_len > 0) {
        cs = me->tx_streams[size_t(me->tx_cur_index)].get();
    } else {
        // The first stream with a queued message wins. As the index goes back to 0 after each
        // chunk, streams created earlier have priority, and a long message on a later stream can
        // be interrupted between its chunks.
        for (int32_t k = 0; k < n; k++) {
            int32_t idx = (me->tx_cur_index + k) % n;
            if (me->tx_streams[size_t(idx)]->first) {
                me->tx_cur_index = idx;
                cs = me->tx_streams[size_t(idx)].get();
                break;
            }
        }
        if (!cs) return;
        _build_header(me, cs, cs->first);
    }
    rtmp_msg* m = cs->first;
    if (me->tx_hdr_sent < me->tx_hdr_len) {
        int32_t r = me->io->send(me->io, me->tx_hdr + me->tx_hdr_sent, me->tx_hdr_len - me->tx_hdr_sent);
        if (r < 1) {
            _send_failed(me, r);
            return;
        }
        _sent(me);
        me->tx_hdr_sent += r;
        // A short send is normal. The offsets remember the position, and the next call goes on
        // from there without building the header again.
        if (me->tx_hdr_sent < me->tx_hdr_len) {
            me->tx_wants |= _want_asap;
            return;
        }
    }
    if (me->tx_chunk_sent < me->tx_chunk_len) {
        int32_t r =
            me->io->send(me->io, m->data + m->sent + me->tx_chunk_sent, me->tx_chunk_len - me->tx_chunk_sent);
        if (r < 1) {
            _send_failed(me, r);
            return;
        }
        _sent(me);
        me->tx_chunk_sent += r;
        if (me->tx_chunk_sent < me->tx_chunk_len) {
            me->tx_wants |= _want_asap;
            return;
        }
    }
    // One chunk done: the next scan starts from the control stream again.
    m->sent += me->tx_chunk_len;
    // The chunk state is cleared and the message unlinked before the completion runs, so the
    // completion may free the message, post it again or kick the sender.
    me->tx_hdr_len = me->tx_hdr_sent = 0;
    me->tx_chunk_len = me->tx_chunk_sent = 0;
    me->tx_cur_index = 0;
    if (m->sent >= m->length) {
        cs->first = m->next;
        if (!cs->first) cs->last = nullptr;
        m->next = nullptr;
        m->busy = false;
        m->completion(m, m->completion_ctx);
    }
    me->tx_wants |= _want_asap;
}

// Brings the sources in line with the wants of both directions. Call it after each _rx_step or
// _tx_pump, or the connection may wait for an event that is not armed. Once closing is set the
// sources are left alone, but a waiting flush is still served.
void _arm_events(rtmp* me) {
    if (!me->closing) {
        int32_t wants = me->error_kind ? 0 : me->rx_wants | me->tx_wants;
        bool want_rx = (wants & _want_read) != 0;
        // Dispatch counts suspends and resumes, so the calls must stay paired; rx_armed and
        // tx_armed limit them to real changes.
        if (want_rx != me->rx_armed) {
            me->rx_armed = want_rx;
            if (want_rx)
                dispatch_resume(me->rx_source.get());
            else
                dispatch_suspend(me->rx_source.get());
        }
        bool want_tx = (wants & _want_write) != 0;
        if (want_tx != me->tx_armed) {
            me->tx_armed = want_tx;
            if (want_tx)
                dispatch_resume(me->tx_source.get());
            else
                dispatch_suspend(me->tx_source.get());
        }
        if (wants & _want_asap) dispatch_source_merge_data(me->asap_source.get(), 1);
    }
    // tx_wants of 0 after a pump means that the queues are empty; an error also ends the flush,
    // since nothing more will be sent. The callback is cleared before it runs, so it may ask for
    // another flush.
    if ((me->tx_wants == 0 || me->error_kind) && me->flushed_cb) {
        auto fn = me->flushed_cb;
        void* ctx = me->flushed_ctx;
        me->flushed_cb = nullptr;
        me->flushed_ctx = nullptr;
        if (me->error_kind) _drop_queued(me);
        fn(ctx);
    }
}

// Posts a control message (message stream 0, timestamp 0) on chunk stream 2.
void _post_control(rtmp* me, int32_t type, const uint8_t* data, int32_t len) {
    rtmp_msg* m = rtmp_msg_create(len);
    m->type = type;
    memcpy(m->data, data, size_t(len));
    // Stream 2 is scanned first, so the message goes out at the next chunk boundary, ahead of
    // waiting media. If the sender is already waiting, the kick does nothing and the message goes
    // with the sender's next event.
    rtmp_tx_post_msg(me, me->control, m);
    rtmp_tx_kick(me);
}

// ---- receiving ---------------------------------------------------------------------

void _ack_check(rtmp* me) {
    if (me->ack_window <= 0) return;
    // The unsigned difference survives the 32-bit wrap: 0x10 received and 0xFFFFFFF0 acknowledged
    // give 0x20, that is 32 bytes. A window from the server above 0x7FFFFFFF is stored as negative
    // and turns the acknowledgements off above.
    if (me->bytes_received - me->bytes_acked < uint32_t(me->ack_window)) return;
    uint8_t b[4];
    tdu_bw bw;
    tdu_bw_init(&bw, b, sizeof b);
    tdu_bw_u32be(&bw, me->bytes_received);
    me->bytes_acked = me->bytes_received;
    _post_control(me, _t_ack, b, 4);
}

void _count_received(rtmp* me, int32_t n) {
    me->bytes_received += uint32_t(n);
    _ack_check(me);
}

void _dump_line(rtmp* me, const char* text) {
    me->dump_sink.line(me->dump_sink.ctx, text, strlen(text));
}

// Spares the formatting when the sink is the log and its dump is disabled. Any other sink gets
// every message.
bool _dump_on(const rtmp* me) {
    return me->dump_sink.line != rtmp_dump_to_log || rtmp_dump_log_enabled();
}

// Each pending callback is cleared before it runs, so that it may queue the
// next command of its kind.
void _handle_answer(rtmp* me, const rtmp_answer& a) {
    if (a.what == RTMP_ANSWER_CONNECT && me->connect_cb) {
        auto fn = std::exchange(me->connect_cb, nullptr);
        fn(std::exchange(me->connect_ctx, nullptr), a.ok);
    } else if (a.what == RTMP_ANSWER_CREATE_STREAM && me->create_stream_cb) {
        auto fn = std::exchange(me->create_stream_cb, nullptr);
        // The callback gets stream id 0 when the server refused.
        fn(std::exchange(me->create_stream_ctx, nullptr), a.ok, a.ok ? a.stream_id : 0);
    } else if ((a.what == RTMP_ANSWER_PUBLISH_START || a.what == RTMP_ANSWER_STATUS_ERROR) &&
               me->publish_cb) {
        bool started = a.what == RTMP_ANSWER_PUBLISH_START;
        // Set before the callback runs. From here on an error status with no publish waiting goes
        // to status_error_cb.
        if (started) me->publish_started = true;
        auto fn = std::exchange(me->publish_cb, nullptr);
        fn(std::exchange(me->publish_ctx, nullptr), started,
           started ? "NetStream.Publish.Start" : a.status_code);
    } else if (a.what == RTMP_ANSWER_STATUS_ERROR && me->publish_started && me->status_error_cb) {
        // No publish waits and one has started: the server ends the running
        // stream. Before the start such a status (a server's answer to
        // FCPublish, say) does not stop the session from publishing.
        me->status_error_cb(me->status_error_ctx, a.status_code);
    }
}

// Acts on one complete message. Control messages with an unexpected length are ignored; a chunk
// size the protocol forbids ends the connection.
void _handle_message(rtmp* me, rtmp_rx_cs* cs) {
    const uint8_t* b = cs->msg;
    tdu_br br;
    tdu_br_init(&br, b, size_t(cs->length));
    switch (cs->type) {
    case _t_set_chunk_size:
        if (cs->length == 4) {
            uint32_t v = tdu_br_u32be(&br);
            // Zero would never make progress, and a value with the top bit set does not fit the
            // signed rx_chunk_size.
            if (v == 0 || v > 0x7FFFFFFF) {
                char what[64];
                snprintf(what, sizeof what, "Set Chunk Size %u", v);
                _protocol_error(me, what);
                return;
            }
            me->rx_chunk_size = int32_t(v);
        }
        break;
    case _t_user_control:
        // Event 6 is a ping request. The reply is event 7 with the same four bytes.
        if (cs->length >= 6 && tdu_br_u16be(&br) == 6) {
            uint8_t pong[6] = {0x00, 0x07, b[2], b[3], b[4], b[5]};
            _post_control(me, _t_user_control, pong, 6);
        }
        break;
    case _t_window_ack_size:
        if (cs->length == 4) {
            me->ack_window = int32_t(tdu_br_u32be(&br));
            // Our own window is announced once, in reply to the server's first. The bytes 00 0F 42
            // 40 are 1000000, so they must change together with _own_window.
            if (me->own_window_sent == 0) {
                me->own_window_sent = int32_t(_own_window);
                const uint8_t own[4] = {0x00, 0x0F, 0x42, 0x40};
                _post_control(me, _t_window_ack_size, own, 4);
            }
        }
        break;
    case RTMP_MSG_COMMAND:
        _handle_answer(me, rtmp_cmd_read_answer(b, size_t(cs->length)));
        break;
    default:
        break;
    }
}

// Runs after every complete chunk but acts only when the whole message is there. Resetting offset
// to 0 marks the message boundary, which tells _rx_parse that the next form 3 chunk starts a new
// message.
void _chunk_end(rtmp* me, rtmp_rx_cs* cs) {
    if (cs->offset < cs->length) return;
    if (_dump_on(me)) rtmp_dump_rx_msg(&me->dump_sink, cs, cs->msg);
    if (cs->msg) _handle_message(me, cs);
    cs->offset = 0;
    cs->msg = nullptr;
}

// The stream with that id; NULL (after the protocol error) for one more than the cap.
rtmp_rx_cs* _rx_stream(rtmp* me, int32_t id) {
    // The constructor fills slots 0 to 15 with matching ids, so low ids are direct indexes; higher
    // ones are searched for.
    if (id < 16) return &me->rx_streams[size_t(id)];
    for (size_t i = 16; i < me->rx_streams.size(); i++)
        if (me->rx_streams[i].cs_id == id) return &me->rx_streams[i];
    if (me->rx_streams.size() >= size_t(RTMP_RX_MAX_STREAMS)) {
        char what[64];
        snprintf(what, sizeof what, "more than %d chunk streams (id %d)", RTMP_RX_MAX_STREAMS, id);
        _protocol_error(me, what);
        return nullptr;
    }
    rtmp_rx_cs cs = {};
    cs.cs_id = id;
    // Never moves the elements: the constructor reserved room for the cap checked above. rx_cur
    // and the cs pointers of the callers depend on that.
    me->rx_streams.push_back(cs);
    return &me->rx_streams.back();
}

// Chooses the buffer of a message that starts on cs.
void _start_message(rtmp* me, rtmp_rx_cs* cs) {
    // At least one byte is allocated, so that an empty message also has a non-null msg and is
    // still handled.
    int32_t need = std::max(cs->length, 1);
    if (cs->alloc && cs->alloc_size >= need) {
        cs->msg = cs->alloc;
    } else if (cs->length <= RTMP_RX_MAX_MSG) {
        // Freed and allocated anew, as the old contents are not needed. If malloc fails, msg is
        // null and the payload is skipped, as for a message that is too large.
        free(cs->alloc);
        cs->alloc = static_cast<uint8_t*>(malloc(size_t(need)));
        cs->alloc_size = cs->alloc ? need : 0;
        cs->msg = cs->alloc;
    } else {
        cs->msg = nullptr;
        char line[96];
        snprintf(line, sizeof line, "  cs-%02d: Message %d: unsupported data size %d", cs->cs_id, cs->type,
                 cs->length);
        _dump_line(me, line);
    }
}

// Parses one chunk header from the held bytes and takes what they hold of
// its payload. False when the held bytes do not cover the header yet.
bool _rx_parse(rtmp* me) {
    const uint8_t* b = me->rx_hdr;
    int32_t held = me->rx_held;
    int32_t form = b[0] >> 6;
    int32_t id = b[0] & 0x3F;
    int32_t blen = 1;
    // The reverse of the sender's encoding: 00 06 gives 6 + 64 = 70, and 01 50 01 gives 80 + 256 +
    // 64 = 400.
    if (id == 0) {
        if (held < 2) return false;
        id = b[1] + 64;
        blen = 2;
    } else if (id == 1) {
        if (held < 3) return false;
        id = b[1] + 256 * b[2] + 64;
        blen = 3;
    }
    int32_t mlen = _msg_hdr_len[form];
    if (held < blen + mlen) return false;
    // The stream is needed before the header is complete, because a form 3 header is four bytes
    // longer when the stream's last one was extended. A later retry finds the same entry again.
    rtmp_rx_cs* cs = _rx_stream(me, id);
    if (!cs) return false;
    tdu_br br;
    // The first reading only looks for the 0xFFFFFF mark, which decides the header length. The
    // fields are taken below, once all header bytes are held, so a false return leaves the
    // stream's message state untouched.
    tdu_br_init(&br, b + blen, size_t(held - blen));
    bool ext = form < 3 ? tdu_br_u24be(&br) == 0xFFFFFF : cs->ext_ts;
    if (ext) mlen += 4;
    if (held < blen + mlen) return false;
    me->basic_hdr_len = blen;
    me->msg_hdr_len = mlen;

    tdu_br_init(&br, b + blen, size_t(mlen));
    uint32_t t = tdu_br_u24be(&br); // timestamp or delta (not read for form 3)
    if (form == 0) {
        cs->length = int32_t(tdu_br_u24be(&br));
        cs->type = tdu_br_u8(&br);
        cs->msg_stream_id = tdu_br_u32le(&br);
    } else if (form == 1) {
        cs->length = int32_t(tdu_br_u24be(&br));
        cs->type = tdu_br_u8(&br);
    }
    if (form < 3) {
        if (ext) t = tdu_br_u32be(&br);
        cs->ext_ts = ext;
        // A new header always starts a new message: a partial one is dropped.
        cs->offset = 0;
        cs->msg = nullptr;
        if (form == 0) {
            cs->timestamp = t;
            cs->ts_delta = t;
        } else {
            cs->ts_delta = t;
            cs->timestamp += t;
        }
    } else if (cs->offset == 0) {
        // A form 3 chunk at offset 0 starts a new message and repeats the last delta. In the
        // middle of a message it only continues, and the timestamp stays.
        cs->timestamp += cs->ts_delta;
    }
    int32_t hl = blen + mlen;
    if (cs->offset == 0) _start_message(me, cs);

    // A chunk carries at most rx_chunk_size bytes: a message of 300 bytes at size 128 arrives as
    // 128, 128 and 44.
    int32_t payload = std::min(cs->length - cs->offset, me->rx_chunk_size);
    int32_t avail = held - hl;
    int32_t take = std::min(avail, payload);
    if (cs->msg && take > 0) memcpy(cs->msg + cs->offset, b + hl, size_t(take));
    cs->offset += take;
    if (take == payload) {
        // Bytes after the payload belong to the next chunk and move to the front. This is done
        // before _chunk_end, so the receive state is consistent when callbacks run.
        memmove(me->rx_hdr, me->rx_hdr + hl + take, size_t(avail - take));
        me->rx_held = avail - take;
        _chunk_end(me, cs);
    } else {
        // All held bytes were used up. _rx_step reads the rest of the chunk straight into the
        // message buffer.
        me->rx_held = 0;
        cs->chunk_left = payload - take;
        me->rx_cur = cs;
    }
    return true;
}

// Does one piece of receiving: either more payload of the current chunk, or a read into rx_hdr
// followed by parsing at most one chunk. While progress is made it asks for _want_asap, so held
// bytes are not left waiting for a socket event.
void _rx_step(rtmp* me) {
    me->rx_wants = 0;
    if (me->error_kind) return;
    if (rtmp_rx_cs* cs = me->rx_cur) {
        uint8_t scratch[_skip_scratch];
        // Never reads past the chunk, since the next bytes are another chunk's header.
        int32_t want = cs->chunk_left;
        uint8_t* to = scratch;
        if (cs->msg)
            to = cs->msg + cs->offset;
        else
            want = std::min(want, _skip_scratch);
        int32_t r = me->io->recv(me->io, to, want);
        if (r < 1) {
            _socket_result(me, r, _dir_rx, &me->rx_wants);
            return;
        }
        cs->offset += r;
        cs->chunk_left -= r;
        _count_received(me, r);
        if (cs->chunk_left == 0) {
            me->rx_cur = nullptr;
            _chunk_end(me, cs);
        }
        me->rx_wants |= _want_asap;
        return;
    }
    // A full rx_hdr is parsed without reading. When the socket has nothing new, the parse below
    // still runs, because earlier reads may have left several small chunks here.
    if (me->rx_held < int32_t(sizeof me->rx_hdr)) {
        int32_t r = me->io->recv(me->io, me->rx_hdr + me->rx_held, int32_t(sizeof me->rx_hdr) - me->rx_held);
        if (r < 1) {
            _socket_result(me, r, _dir_rx, &me->rx_wants);
            if (me->error_kind) return;
        } else {
            me->rx_held += r;
            _count_received(me, r);
            me->rx_wants |= _want_asap;
        }
    }
    if (me->rx_held > 0 && !me->error_kind && _rx_parse(me)) me->rx_wants |= _want_asap;
}

// ---- the watch ----------------------------------------------------------------------

// One tick: a sender that waits for the socket without having moved a byte
// since the last tick, and each answer still waited for, count on; 20 whole
// periods end the connection with kind 4.
void _watch_tick(rtmp* me) {
    if (me->error_kind || me->closing) return;
    // Any sent byte since the last tick resets the count, so a slow but moving connection is not
    // ended.
    if (me->tx_blocked && !me->tx_moved) {
        me->stall_ticks++;
    } else {
        me->stall_ticks = 0;
    }
    me->tx_moved = false;
    if (me->stall_ticks >= RTMP_WATCH_LIMIT_TICKS) {
        _raise_error(me, RTMP_ERR_SESSION, RTMP_SESSION_SEND_STALLED, _dir_tx,
                     "the server has taken no data for 20 s");
        _arm_events(me);
        return;
    }
    // The order must match the slots of answer_ticks. A command posted with a null callback is not
    // watched.
    const struct {
        bool pending;
        const char* text;
    } answers[3] = {
        {me->connect_cb != nullptr, "the server has not answered connect for 20 s"},
        {me->create_stream_cb != nullptr, "the server has not answered createStream for 20 s"},
        {me->publish_cb != nullptr, "the server has not answered publish for 20 s"},
    };
    for (int32_t i = 0; i < 3; i++) {
        // The first tick after the command counts a part of a period only.
        me->answer_ticks[i] = answers[i].pending ? me->answer_ticks[i] + 1 : 0;
        // Greater-than makes up for the partial first tick: with a limit of 20, the 21st tick
        // raises the error, after at least 20 whole periods.
        if (me->answer_ticks[i] > RTMP_WATCH_LIMIT_TICKS) {
            _raise_error(me, RTMP_ERR_SESSION, RTMP_SESSION_NO_ANSWER, _dir_rx, answers[i].text);
            _arm_events(me);
            return;
        }
    }
}

// ---- sources ---------------------------------------------------------------------

void _on_event(rtmp* me, int32_t bit) {
    // Both are read before either step runs, because _rx_step can post a control message and
    // change tx_wants. One event may serve both directions, as a send can wait for readability.
    bool rx = (me->rx_wants & bit) != 0;
    bool tx = (me->tx_wants & bit) != 0;
    if (rx) _rx_step(me);
    if (tx) _tx_pump(me);
    _arm_events(me);
}

// Runs once per source, and only the fourth call tears down, when no source can use the connection
// any more. The unsent messages are completed here, on the connection's queue.
void _on_cancel(rtmp* me) {
    if (--me->cancel_countdown > 0) return;
    me->tx_source_cancelled = true;
    _drop_queued(me);
    me->rx_source.reset();
    me->tx_source.reset();
    me->asap_source.reset();
    me->watch_source.reset();
    me->queue.reset();
    // Keeps the object alive for the block below; it must be taken before the release at the end,
    // which may otherwise be the last one.
    c3_retain(me);
    dispatch_queue* q = me->close_queue.get();
    dispatch_async(q, [me] {
        me->close_queue.reset();
        auto fn = me->close_cb;
        void* ctx = me->close_ctx;
        me->close_cb = nullptr;
        if (fn) fn(ctx);
        c3_release(me);
    });
    c3_release(me); // the reference of rtmp_close
}

} // namespace

// ---- messages ------------------------------------------------------------------------

rtmp_msg* rtmp_msg_create(int32_t length) {
    TDU_ASSERT(length >= 0);
    // Header and payload share one block, so rtmp_msg_free releases both with a single free. The
    // payload is not initialised.
    void* p = malloc(sizeof(rtmp_msg) + size_t(length));
    if (!p) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
    auto* m = new (p) rtmp_msg();
    m->data = reinterpret_cast<uint8_t*>(m + 1);
    m->length = length;
    // The default completion frees the message after sending. A caller that wants to keep the
    // message sets its own.
    m->completion = rtmp_msg_free;
    return m;
}

void rtmp_msg_free(rtmp_msg* msg, void*) {
    free(msg);
}

// ---- the connection --------------------------------------------------------------

rtmp::rtmp() {
    clazz = &rtmp_class;
    // The reserve keeps pointers to the elements valid for the whole life of the object.
    rx_streams.reserve(size_t(RTMP_RX_MAX_STREAMS));
    for (int32_t i = 0; i < 16; i++) {
        rtmp_rx_cs cs = {};
        cs.cs_id = i;
        rx_streams.push_back(cs);
    }
    // Created first, so it gets index 0 and with it the highest priority in _tx_pump.
    control = rtmp_tx_get_cs(this, _control_cs);
}

rtmp::~rtmp() {
    // The last reference may go only if the connection was never opened or its close has
    // completed.
    TDU_ASSERT(!queue);
    // Messages posted after the close completed still get their completion.
    _drop_queued(this);
    for (auto& cs : rx_streams)
        free(cs.alloc);
}

c3_ref<rtmp> rtmp_create(tdu_clock* clock) {
    auto* me = new (std::nothrow) rtmp();
    if (!me) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
    me->clock = clock;
    return c3_ref<rtmp>::adopt(me);
}

void rtmp_set_error_callback(rtmp* me, void (*fn)(void*, int32_t), void* ctx) {
    me->error_cb = fn;
    me->error_ctx = ctx;
}

void rtmp_set_status_error_callback(rtmp* me, void (*fn)(void*, const char*), void* ctx) {
    me->status_error_cb = fn;
    me->status_error_ctx = ctx;
}

void rtmp_set_flash_version(rtmp* me, const char* text) {
    me->flash_version = text ? text : "";
}

void rtmp_set_dump_sink(rtmp* me, const rtmp_dump_sink* sink) {
    TDU_ASSERT(sink && sink->line);
    // The struct is copied, but its ctx is only referenced and must outlive its use.
    me->dump_sink = *sink;
}

// True from a successful rtmp_open until the last cancel handler has run, so still true while a
// close is under way.
bool rtmp_is_opened(const rtmp* me) {
    return bool(me->queue);
}

dispatch_queue* rtmp_queue(const rtmp* me) {
    return me->queue.get();
}

// Each output pointer may be null. The text is the stored pointer, not a copy, and is null when
// there is no error after an open.
void rtmp_get_error(const rtmp* me, int32_t* kind, int32_t* code, int32_t* direction, const char** text) {
    if (kind) *kind = me->error_kind;
    if (code) *code = me->error_code;
    if (direction) *direction = me->error_direction;
    if (text) *text = me->error_text;
}

namespace {

// The handshake's result as an error kind (0 when it succeeded).
void _open_failed(rtmp* me, int32_t kind, int32_t code, const char* text) {
    // Does not call error_cb; the caller learns of the failure from the false result of rtmp_open
    // and reads the details with rtmp_get_error.
    me->error_kind = kind;
    me->error_code = code;
    me->error_direction = 0;
    me->error_text = text;
}

// Drives the handshake state machine to its end, blocking in poll whenever it wants the socket.
// Every exit leaves the loop by break, so the handshake object is always destroyed.
bool _handshake(rtmp* me, int32_t fd) {
    rtmp_handshake* hs = rtmp_handshake_create(me->io, me->role);
    int64_t start_ms = tdu_clock_now(me->clock) / NSEC_PER_MSEC;
    bool ok = false;
    for (;;) {
        int32_t r = rtmp_handshake_switch_state(hs);
        if (r == ESOCKET_DONE) {
            bool version_ok = false;
            rtmp_handshake_get_result(hs, &version_ok, nullptr);
            if (!version_ok)
                _open_failed(me, RTMP_ERR_SESSION, RTMP_SESSION_BAD_VERSION,
                             "the server's RTMP version is not 3");
            else
                ok = true;
            break;
        }
        if (r == ESOCKET_CLOSED) {
            _open_failed(me, RTMP_ERR_CLOSED, 0, "the server closed the connection during the handshake");
            break;
        }
        if (r == ESOCKET_TLS_ERROR) {
            _open_failed(me, RTMP_ERR_TLS, me->io->tls_error(me->io), me->io->tls_error_text(me->io));
            break;
        }
        if (r == ESOCKET_SYS_ERROR) {
            int32_t e = me->io->sys_error(me->io);
            _open_failed(me, e == ECONNRESET || e == EPIPE ? RTMP_ERR_CLOSED : RTMP_ERR_SYSTEM, e,
                         me->io->sys_error_text(me->io));
            break;
        }
        pollfd p = {fd, short(r == ESOCKET_WANT_READ ? POLLIN : POLLOUT), 0};
        int pr;
        do {
            // The 500 ms timeout brings the loop back to the time check below even when the server
            // stays silent.
            pr = poll(&p, 1, 500);
        } while (pr < 0 && errno == EINTR);
        if (pr < 0) {
            int e = errno;
            _open_failed(me, RTMP_ERR_SYSTEM, e, strerror(e));
            break;
        }
        if (tdu_clock_now(me->clock) / NSEC_PER_MSEC - start_ms >= RTMP_HANDSHAKE_LIMIT_MS) {
            _open_failed(me, RTMP_ERR_SESSION, RTMP_SESSION_HANDSHAKE_TIMEOUT,
                         "the server has not completed the handshake in 20 s");
            break;
        }
    }
    rtmp_handshake_destroy(hs);
    return ok;
}

} // namespace

bool rtmp_open(rtmp* me, esocket* io, int32_t role) {
    // One object serves one successful connection: nothing here clears closing after rtmp_close.
    // After a failed handshake queue is still null, so another attempt is possible. The main
    // thread is refused because the handshake blocks.
    TDU_ASSERT(!me->queue && !me->closing);
    TDU_ASSERT(!dispatch_is_main_thread());
    me->error_raised = false;
    me->error_kind = me->error_code = me->error_direction = 0;
    me->error_text = nullptr;
    me->io = io;
    me->role = uint8_t(role);
    int32_t fd = io->fd(io);
    if (tdu_net_set_nonblocking_mode(fd, true) != 0)
        TDU_FATAL(TDU_ERR_SYSTEM, "cannot switch to non-blocking mode");
    if (!_handshake(me, fd)) return false;
    // The acknowledgement count includes the handshake, which was read past _count_received.
    me->bytes_received = uint32_t(_handshake_bytes);

    me->queue = dispatch_queue_create("rtmp");
    if (!me->queue) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot create rtmp dispatch queue");
    me->rx_source = dispatch_source_create_read(fd, me->queue.get());
    if (!me->rx_source) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot create rtmp rx source");
    me->tx_source = dispatch_source_create_write(fd, me->queue.get());
    if (!me->tx_source) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot create rtmp tx source");
    me->asap_source = dispatch_source_create_data_add(me->queue.get());
    if (!me->asap_source) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot create rtmp asap source");
    me->watch_source = dispatch_source_create_timer(me->queue.get(), me->clock);
    if (!me->watch_source) TDU_FATAL(TDU_ERR_NO_SPACE, "cannot create rtmp watch timer");
    dispatch_source_set_event_handler(me->rx_source.get(), [me] { _on_event(me, _want_read); });
    dispatch_source_set_event_handler(me->tx_source.get(), [me] { _on_event(me, _want_write); });
    dispatch_source_set_event_handler(me->asap_source.get(), [me] { _on_event(me, _want_asap); });
    dispatch_source_set_event_handler(me->watch_source.get(), [me] { _watch_tick(me); });
    // Each of the four sources gets the same cancel handler; their number must equal
    // cancel_countdown in rtmp_close.
    for (dispatch_source* s :
         {me->rx_source.get(), me->tx_source.get(), me->asap_source.get(), me->watch_source.get()})
        dispatch_source_set_cancel_handler(s, [me] { _on_cancel(me); });
    dispatch_source_set_timer(me->watch_source.get(), RTMP_WATCH_PERIOD_NS, RTMP_WATCH_PERIOD_NS,
                              RTMP_WATCH_PERIOD_NS / 10);
    // The read and write sources stay suspended until _arm_events finds that they are wanted, as
    // rx_armed and tx_armed say.
    dispatch_resume(me->asap_source.get());
    dispatch_resume(me->watch_source.get());
    // The first receive step has to be started by hand, because no wants bit is set yet and so no
    // event would lead to it.
    dispatch_async(me->queue.get(), [me] {
        if (me->closing) return;
        _rx_step(me);
        _arm_events(me);
    });
    return true;
}

// Finds or creates the chunk stream. The order of creation is the sending priority. The largest id
// is what the 3-byte basic header can hold: 65535 + 64 = 65599.
rtmp_tx_cs* rtmp_tx_get_cs(rtmp* me, int32_t id) {
    TDU_ASSERT(id >= 2 && id <= 65599);
    for (auto& cs : me->tx_streams)
        if (cs->cs_id == id) return cs.get();
    auto* cs = new (std::nothrow) rtmp_tx_cs();
    if (!cs) TDU_FATAL(TDU_ERR_NO_SPACE, "out of memory");
    cs->cs_id = id;
    me->tx_streams.emplace_back(cs);
    return cs;
}

void rtmp_tx_post_msg(rtmp* me, rtmp_tx_cs* cs, rtmp_msg* msg) {
    (void)me;
    // Only queues the message; rtmp_tx_kick starts the sending. Until its completion the message
    // belongs to the list, and busy catches a second post that would break the links.
    TDU_ASSERT(!msg->busy);
    msg->busy = true;
    msg->sent = 0;
    msg->next = nullptr;
    if (cs->last)
        cs->last->next = msg;
    else
        cs->first = msg;
    cs->last = msg;
}

void rtmp_tx_kick(rtmp* me) {
    // Nonzero wants mean that a pump is already due on some event and will find the new message,
    // so only an idle sender is started.
    if (me->tx_wants != 0 || me->closing) return;
    _tx_pump(me);
    _arm_events(me);
}

// Calls fn once everything queued has been sent, or once an error makes that impossible. It may
// run before this function returns. Only one flush can wait at a time.
void rtmp_tx_flush(rtmp* me, void (*fn)(void*), void* ctx) {
    if (me->error_kind) {
        _drop_queued(me);
        fn(ctx);
        return;
    }
    TDU_ASSERT(!me->flushed_cb);
    me->flushed_cb = fn;
    me->flushed_ctx = ctx;
    if (me->tx_wants == 0) {
        _tx_pump(me);
        _arm_events(me);
    }
}

// Queued messages are completed without being sent, so call rtmp_tx_flush first if they matter. fn
// runs on q, not on the connection's queue.
void rtmp_close(rtmp* me, void (*fn)(void*), void* ctx, dispatch_queue* q) {
    TDU_ASSERT(!me->closing);
    me->closing = true;
    if (!me->queue) {
        // Never opened, so there are no sources to cancel. The callback is still asynchronous, and
        // the extra reference lasts until it has run.
        c3_retain(me);
        dispatch_async(q, [me, fn, ctx] {
            if (fn) fn(ctx);
            c3_release(me);
        });
        return;
    }
    dispatch_assert_queue(me->queue.get());
    // Held until the fourth cancel handler, because the handlers use the object through a plain
    // pointer.
    c3_retain(me);
    me->close_queue = c3_ref<dispatch_queue>::retain(q);
    me->close_cb = fn;
    me->close_ctx = ctx;
    me->cancel_countdown = 4;
    // A suspended source runs its cancel handler too.
    dispatch_source_cancel(me->rx_source.get());
    dispatch_source_cancel(me->tx_source.get());
    dispatch_source_cancel(me->asap_source.get());
    dispatch_source_cancel(me->watch_source.get());
}

// ---- commands ---------------------------------------------------------------------

namespace {

// A null message means that the command could not be built; then nothing is queued and false is
// returned.
bool _post_cmd(rtmp* me, int32_t cs, rtmp_msg* m) {
    if (!m) return false;
    rtmp_tx_post_msg(me, rtmp_tx_get_cs(me, cs), m);
    rtmp_tx_kick(me);
    return true;
}

} // namespace

// Only one connect may wait for its answer; a second returns false. Setting the callback after the
// post is early enough, because answers are handled on this same queue and so cannot come in
// between.
bool rtmp_connect(rtmp* me, const char* url, void (*fn)(void*, bool), void* ctx) {
    dispatch_assert_queue(me->queue.get());
    if (me->connect_cb) return false;
    if (!_post_cmd(me, RTMP_CMD_CS, rtmp_cmd_connect(url, me->flash_version.c_str()))) return false;
    me->connect_cb = fn;
    me->connect_ctx = ctx;
    return true;
}

// Both messages are queued on one chunk stream before the single kick, so they leave in this
// order. No answer is awaited, and on false nothing was queued.
bool rtmp_release_and_fcpublish(rtmp* me, const char* name) {
    dispatch_assert_queue(me->queue.get());
    rtmp_msg *release = nullptr, *fcpublish = nullptr;
    if (!rtmp_cmd_release_and_fcpublish(name, &release, &fcpublish)) return false;
    rtmp_tx_cs* cs = rtmp_tx_get_cs(me, RTMP_CMD_CS);
    rtmp_tx_post_msg(me, cs, release);
    rtmp_tx_post_msg(me, cs, fcpublish);
    rtmp_tx_kick(me);
    return true;
}

bool rtmp_create_stream(rtmp* me, void (*fn)(void*, bool, int32_t), void* ctx) {
    dispatch_assert_queue(me->queue.get());
    if (me->create_stream_cb) return false;
    if (!_post_cmd(me, RTMP_CMD_CS, rtmp_cmd_create_stream())) return false;
    me->create_stream_cb = fn;
    me->create_stream_ctx = ctx;
    return true;
}

// fn gets true with "NetStream.Publish.Start", or false with the server's status code. An error
// status that arrives while this waits counts as its answer, whatever command caused it.
bool rtmp_publish(rtmp* me, uint32_t stream_id, const char* name, const rtmp_meta* meta,
                  void (*fn)(void*, bool, const char*), void* ctx) {
    dispatch_assert_queue(me->queue.get());
    if (me->publish_cb) return false;
    if (!_post_cmd(me, RTMP_STREAM_CS, rtmp_cmd_publish(stream_id, name, meta))) return false;
    me->publish_cb = fn;
    me->publish_ctx = ctx;
    return true;
}

// True means queued, not delivered; a later send failure shows up through the error callback.
bool rtmp_send_metadata(rtmp* me, uint32_t stream_id, const rtmp_meta* meta) {
    dispatch_assert_queue(me->queue.get());
    return _post_cmd(me, RTMP_STREAM_CS, rtmp_cmd_metadata(stream_id, meta));
}

bool rtmp_fcunpublish(rtmp* me, const char* name) {
    dispatch_assert_queue(me->queue.get());
    return _post_cmd(me, RTMP_CMD_CS, rtmp_cmd_fcunpublish(name));
}

bool rtmp_close_stream(rtmp* me, uint32_t stream_id) {
    dispatch_assert_queue(me->queue.get());
    return _post_cmd(me, RTMP_STREAM_CS, rtmp_cmd_close_stream(stream_id));
}

bool rtmp_delete_stream(rtmp* me, uint32_t stream_id) {
    dispatch_assert_queue(me->queue.get());
    return _post_cmd(me, RTMP_CMD_CS, rtmp_cmd_delete_stream(stream_id));
}
