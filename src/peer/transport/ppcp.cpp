/*
 * Queues outgoing commands in a byte ring, copies them into one transmission after another until
 * the peer acknowledges them, and passes received ones to their handlers in sequence. Queuing
 * advances wr under put_lock; the sending queue moves rd past what ack_seq covers; the receiving
 * side moves ack_seq and leaves the ring alone. Reception asks for an ACK by raising rx_count,
 * which the next ppcp_tx_begin compares with rx_count_acked. The transmission calls depend on
 * their order, since they share tx_end, tx_scan and ack_due. The functions for key=value texts at
 * the end share no state with the channel.
 */
#include "peer/transport/ppcp.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_log.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

const c3_class ppcp_class = {"ppcp", &c3_obj_class};

namespace {

constexpr int32_t FIFO_MASK = PPCP_TX_FIFO_SIZE - 1;
static_assert((PPCP_TX_FIFO_SIZE & FIFO_MASK) == 0, "the ring size is a power of two");

// Sequence numbers are compared as differences modulo 256 read as signed.
inline int32_t _seq_diff(uint32_t a, uint32_t b) {
    // The result lies in -128..127, so order survives the wrap: a = 2, b = 254 gives 4. A number
    // 128 ahead reads as -128, which is what limits the pending commands to 127.
    return static_cast<int8_t>(static_cast<uint8_t>(a - b));
}

// Bytes a command of this payload length occupies: head + payload padded to 4.
inline int32_t _cmd_size(int32_t length) {
    // Adding 7 covers the 4-byte head and rounds up: length 5 gives 12 (4 + 5 + 3 zeros), length 0
    // gives 4.
    return (length + 7) & ~3;
}

// The payload length of the command whose head starts at p.
inline int32_t _head_length(const uint8_t* p) {
    // The mask drops the upper 6 bits of the field, so the result is at most 1023 whatever the
    // bytes hold.
    return tdu_br_u16be_at(p + 2) & 0x3FF;
}

// Equal positions mean an empty ring, so the ring must never be filled completely. The mask also
// corrects a wrapped difference: wr = 8, rd = 4088 gives 16.
inline int32_t _used(int32_t wr, int32_t rd) {
    return (wr - rd) & FIFO_MASK;
}

} // namespace

// Both directions start at 0 with resync off, so the first command sent is number 1 and the first
// one accepted in order must be number 1 too.
_ppcp::_ppcp() {
    clazz = &ppcp_class;
    memset(handlers, 0, sizeof(handlers));
    memset(ack_handlers, 0, sizeof(ack_handlers));
    rx_seq.store(0);
    tx_seq.store(0);
    ack_seq.store(0);
    rx_count.store(0);
    rx_count_acked = 0;
    memset(fifo, 0, sizeof(fifo));
    wr.store(0);
    rd.store(0);
    resync = 0;
    cap = 0;
    ack_due = 0;
    tx_end = 0;
    tx_scan = 0;
    put_lock = tdu_cs_create();
    restart_fn = nullptr;
    restart_ctx = nullptr;
}

_ppcp::~_ppcp() {
    for (int i = 0; i < 256; i++) {
        TDU_ASSERT(!ack_handlers[i].func);
    }
    tdu_cs_destroy(put_lock);
}

c3_ref<_ppcp> ppcp_create() {
    _ppcp* me = new (std::nothrow) _ppcp();
    if (!me) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory while creating a ppcp object");
    return c3_ref<_ppcp>::adopt(me);
}

// Replaces any earlier handler of this id and takes no lock. A handler set for id 0 is not called,
// because reception deals with ACK before it looks into this table.
void ppcp_set_handler(_ppcp* me, int32_t id, ppcp_cmd_fn fn, void* ctx) {
    TDU_ASSERT(id >= 0 && id < 256);
    me->handlers[id].fn = fn;
    me->handlers[id].ctx = ctx;
    me->handlers[id].enabled = 1;
}

void ppcp_set_restart_filter(_ppcp* me, ppcp_restart_fn fn, void* ctx) {
    me->restart_fn = fn;
    me->restart_ctx = ctx;
}

// Checks everything before the first write, so a refused command leaves the ring, the numbering
// and the handler table untouched. put_lock keeps number and ring position in step when several
// queues call at once.
int32_t ppcp_put_cmd(_ppcp* me, int32_t id, const void* payload, int32_t length, ppcp_ack_fn ack_fn,
                     void* ack_ctx) {
    int32_t size = _cmd_size(length);
    if (length < 0 || size > PPCP_CMD_MAX_SIZE || id < 0 || id > 255 || (length > 0 && !payload)) {
        char msg[64];
        snprintf(msg, sizeof msg, "ppcp: cmd size out of range (%d)", size);
        return TDU_ERR(TDU_ERR_ILLEGAL_ARGUMENT, "%s", msg);
    }
    tdu_cs_lock lock(me->put_lock);
    uint32_t seq = (me->tx_seq.load(std::memory_order_relaxed) + 1) & 0xFF;
    // With ack_seq at 0, number 127 is still accepted (difference 127), while 128 reads as -128
    // and is refused.
    if (_seq_diff(seq, me->ack_seq.load(std::memory_order_acquire)) < 0)
        return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "ppcp: too many pending messages");
    int32_t w = me->wr.load(std::memory_order_relaxed);
    int32_t free_space = PPCP_TX_FIFO_SIZE - _used(w, me->rd.load(std::memory_order_acquire));
    // A command that would fill the ring exactly is refused too, because wr would then equal rd
    // and the ring would read as empty.
    if (size >= free_space) return TDU_ERR(TDU_ERR_OVERFLOW, "%s", "ppcp: tx fifo full");

    // The head is 4 bytes at a multiple of 4: it never wraps.
    uint8_t* head = me->fifo + w;
    head[0] = static_cast<uint8_t>(seq);
    head[1] = static_cast<uint8_t>(id);
    tdu_bw_u16be_at(head + 2, static_cast<uint32_t>(length));
    me->ack_handlers[seq].func = ack_fn;
    me->ack_handlers[seq].ctx = ack_fn ? ack_ctx : nullptr;
    int32_t p = (w + 4) & FIFO_MASK;
    const uint8_t* src = static_cast<const uint8_t*>(payload);
    // The payload may wrap. With w = 4088 and length 10, p is 4092: 4 bytes go to the end of the
    // ring, 6 to its start, two zeros follow at 6 and 7, and wr becomes 8.
    int32_t first = length < PPCP_TX_FIFO_SIZE - p ? length : PPCP_TX_FIFO_SIZE - p;
    if (first > 0) memcpy(me->fifo + p, src, first);
    if (length > first) memcpy(me->fifo, src + first, length - first);
    p = (p + length) & FIFO_MASK;
    for (int32_t pad = (size - 4) - length; pad > 0; pad--) {
        me->fifo[p] = 0;
        p = (p + 1) & FIFO_MASK;
    }
    // tx_seq is published before wr, because the sending queue can transmit the command as soon as
    // wr moves. An ACK for it must then find a tx_seq that already includes it, or it would be
    // rejected as one for a command never sent.
    me->tx_seq.exchange(seq);
    me->wr.exchange((w + size) & FIFO_MASK);
    return 0;
}

// The answer may be outdated once the lock is released, so ppcp_put_cmd can still fail. It
// describes the ring alone: an empty ring gives 4088, while ppcp_put_cmd takes at most 1020 bytes
// of payload.
int32_t ppcp_put_room(_ppcp* me) {
    tdu_cs_lock lock(me->put_lock);
    uint32_t seq = me->tx_seq.load(std::memory_order_relaxed) + 1;
    if (_seq_diff(seq, me->ack_seq.load(std::memory_order_acquire)) < 0) return 0;
    int32_t free_space = PPCP_TX_FIFO_SIZE - _used(me->wr.load(std::memory_order_relaxed),
                                                   me->rd.load(std::memory_order_acquire));
    // 4 bytes are for the head and 4 stay free so that the ring never fills. With 100 free, length
    // 92 takes 96 and fits; 93 would take 100 and be refused.
    return free_space > 8 ? free_space - 8 : 0;
}

// Fixes what this transmission covers: commands queued after wr is read here wait for the next
// one. On false the transmission is not open, and ppcp_tx_end must not be called.
bool ppcp_tx_begin(_ppcp* me) {
    TDU_ASSERT(!me->cap);
    int32_t count = me->rx_count.load(std::memory_order_acquire);
    // Repeats raise rx_count as well, so an ACK that was lost is sent again even though rx_seq has
    // not changed.
    if (count != me->rx_count_acked) me->ack_due = 1;
    int32_t end = me->wr.load(std::memory_order_acquire);
    int32_t scan = me->rd.load(std::memory_order_relaxed);
    if (!me->ack_due && scan == end) return false;
    uint32_t acked = me->ack_seq.load(std::memory_order_acquire);
    // The first byte of a command is its number, so acknowledged commands are stepped over from
    // the oldest until one is still pending.
    while (scan != end && _seq_diff(me->fifo[scan], acked) <= 0) {
        scan = (scan + _cmd_size(_head_length(me->fifo + scan))) & FIFO_MASK;
    }
    if (scan == end && !me->ack_due) {
        // No ppcp_tx_end follows this return, so the space of the acknowledged commands is given
        // back here.
        me->rd.store(end, std::memory_order_release);
        return false;
    }
    me->tx_end = end;
    me->tx_scan = scan;
    me->rx_count_acked = count;
    me->cap = 1;
    return true;
}

// Cuts between commands, never inside one. The result is not 0 after a successful begin: either an
// ACK is due or the first command fits, being at most PPCP_CMD_MAX_SIZE. With an ACK due, a first
// command of 1024 bytes and max_size 1024, it is 4: the ACK goes alone and the command waits for
// the next transmission.
int32_t ppcp_tx_get_size(_ppcp* me, int32_t max_size) {
    TDU_ASSERT(me->cap);
    TDU_ASSERT(max_size >= PPCP_CMD_MAX_SIZE);
    int32_t ack = me->ack_due ? 4 : 0;
    int32_t total = ack + _used(me->tx_end, me->tx_scan);
    if (total <= max_size) return total;
    int32_t size = ack;
    int32_t p = me->tx_scan;
    while (p != me->tx_end) {
        int32_t n = _cmd_size(_head_length(me->fifo + p));
        if (size + n > max_size) break;
        size += n;
        p = (p + n) & FIFO_MASK;
    }
    return size;
}

// size must be the value ppcp_tx_get_size returned for this transmission, since it already counts
// the 4 bytes of a due ACK and ends on a command boundary.
void ppcp_tx_get_data(_ppcp* me, int32_t size, uint8_t* dst) {
    TDU_ASSERT(me->cap);
    TDU_ASSERT(size);
    if (me->ack_due) {
        dst[0] = me->rx_seq.load(std::memory_order_acquire);
        dst[1] = PPCP_CMD_ACK;
        dst[2] = 0;
        dst[3] = 0;
        dst += 4;
        size -= 4;
        // Cleared only once the ACK is written, so a transmission closed without get_data leaves
        // it due for the next one.
        me->ack_due = 0;
    }
    int32_t p = me->tx_scan;
    int32_t first = size < PPCP_TX_FIFO_SIZE - p ? size : PPCP_TX_FIFO_SIZE - p;
    if (first > 0) memcpy(dst, me->fifo + p, first);
    if (size > first) memcpy(dst + first, me->fifo, size - first);
}

void ppcp_tx_end(_ppcp* me) {
    TDU_ASSERT(me->cap);
    me->cap = 0;
    // Frees the acknowledged commands skipped by ppcp_tx_begin, not those just copied: these stay
    // in the ring and are sent again until ack_seq passes them.
    me->rd.store(me->tx_scan, std::memory_order_release);
}

namespace {

// Calls the acknowledgement handlers of the numbers after the last
// acknowledged one up to last, and makes last the last acknowledged.
void _ack_up_to(_ppcp* me, uint32_t last, int32_t result) {
    uint32_t acked = me->ack_seq.load(std::memory_order_relaxed);
    // An old or repeated ACK gives n <= 0 and changes nothing. Across the wrap, acked = 254 and
    // last = 1 give n = 3: slots 255, 0 and 1.
    int32_t n = _seq_diff(last, acked);
    for (int32_t i = 1; i <= n; i++) {
        _ppcp_ack_handler& h = me->ack_handlers[(acked + i) & 0xFF];
        ppcp_ack_fn fn = h.func;
        void* ctx = h.ctx;
        // The slot is emptied before fn runs, so a handler is called at most once for its command,
        // and the destructor's check finds it clear.
        h.func = nullptr;
        h.ctx = nullptr;
        if (fn) fn(ctx, result);
    }
    // ack_seq moves after the handlers have run. A handler that queues a command therefore still
    // meets the old limit, and is refused if 127 were pending.
    if (n > 0) me->ack_seq.store(last & 0xFF, std::memory_order_release);
}

} // namespace

// Works through the block command by command. Handlers run inside this call and get a pointer into
// data, not a copy.
int32_t ppcp_rx_handle_data(_ppcp* me, const uint8_t* data, int32_t length) {
    while (length > 0) {
        // The length test comes first so that a head is read only when its 4 bytes are there. The
        // padding must be present as well, not just the payload.
        if (length < 4 || _cmd_size(_head_length(data)) > length) {
            // The rest of the block cannot be cut into commands: dropped.
            TDU_LOG_LIMITED("ppcp", TDU_LOG_WARNING,
                            "ppcp: WARNING: malformed command data dropped (%d bytes)", length);
            return TDU_ERR(TDU_ERR_BAD_FORMAT, "%s", "inconsistent ppcp data size");
        }
        int32_t size = _cmd_size(_head_length(data));
        uint8_t seq = data[0];
        uint8_t id = data[1];
        if (id == PPCP_CMD_ACK) {
            // With tx_seq at 5, an ACK of 7 gives -2 and is rejected; passing it on would move
            // ack_seq ahead of what was queued.
            if (_seq_diff(me->tx_seq.load(std::memory_order_acquire), seq) < 0) {
                TDU_LOG_LIMITED("ppcp", TDU_LOG_WARNING,
                                "WARNING: we got acknoledges of commands never sent!");
            } else {
                _ack_up_to(me, seq, 1);
            }
        } else {
            if (me->resync) {
                // Pretends that the number before this one came last, so the test below finds this
                // command in order.
                me->rx_seq.store(static_cast<uint8_t>(seq - 1), std::memory_order_relaxed);
                me->resync = 0;
            }
            bool in_order = seq == static_cast<uint8_t>(me->rx_seq.load(std::memory_order_relaxed) + 1);
            // For a command in order, PPCP_RX_DROP is merely neutral here: it skips both special
            // cases, and in_order decides the rest.
            int32_t fate = in_order || !me->restart_fn ? PPCP_RX_DROP : me->restart_fn(me->restart_ctx, id);
            if (fate == PPCP_RX_IGNORE) {
                data += size;
                length -= size;
                continue;
            }
            if (fate == PPCP_RX_RESTART) {
                // The other side numbers afresh from this command: what we
                // sent it before is void, and this command comes first.
                ppcp_reset(me);
                // ppcp_reset asked for the next number to be taken as it comes, but this command
                // is already that one. Left set, it would let a gap right after this command pass
                // unnoticed.
                me->resync = 0;
                in_order = true;
            }
            // A repeat or a command after a gap is only counted: the next
            // ACK repeats the last number received in order.
            if (in_order) me->rx_seq.store(seq, std::memory_order_relaxed);
            // Raised after rx_seq with release order, so a sending queue that sees the new count
            // also sees that number or a later one. It happens before the handler runs: an ACK
            // means received, not handled, and a command without a handler is acknowledged too.
            me->rx_count.fetch_add(1, std::memory_order_release);
            if (in_order) {
                const _ppcp_handler& h = me->handlers[id];
                if (h.fn && h.enabled) h.fn(h.ctx, id, data + 4, _head_length(data));
            }
        }
        data += size;
        length -= size;
    }
    return 0;
}

// The failed commands stay in the ring until the next ppcp_tx_begin skips them, as ack_seq now
// covers them. tx_seq is not set back, so our own numbering goes on where it was.
void ppcp_reset(_ppcp* me) {
    _ack_up_to(me, me->tx_seq.load(std::memory_order_acquire), 0);
    me->resync = 1;
}

const char* ppcp_cmd_name(int32_t id) {
    struct command {
        int32_t id;
        const char* name;
    };
#define PPCP_CMD_ROW(name, id, trace_name) {id, trace_name},
    static constexpr command commands[] = {PPCP_COMMANDS(PPCP_CMD_ROW)};
#undef PPCP_CMD_ROW
    for (const command& c : commands) {
        if (c.id == id) return c.name ? c.name : "???";
    }
    return "???";
}

// ---- parameter texts --------------------------------------------------------------

namespace {

// The end of the item starting at p: the first ';' (with escapes: the first
// ';' that is not escaped), or end.
const char* _item_end(const char* p, const char* end, bool escapes) {
    // With escapes, a backslash takes the next character with it, except as the last byte, where
    // it counts alone so that p cannot pass end. In a\;b;c the item ends at offset 4 with escapes
    // and at offset 2 without.
    while (p < end && *p != ';')
        p += (escapes && *p == '\\' && p + 1 < end) ? 2 : 1;
    return p;
}

// Finds the first item whose key is `key`; its value span (raw) in *vb..*ve.
// Without escapes every ';' ends an item: that reading serves values written
// unescaped (numbers, identifiers, the names of REC_ON), where a trailing
// backslash is part of the value and must not hide the next item.
bool _find_item(const char* text, int32_t length, const char* key, const char** vb, const char** ve,
                bool escapes) {
    if (!text || length <= 0 || !key) return false;
    size_t key_len = strlen(key);
    const char* end = text + length;
    const char* p = text;
    while (p <= end) {
        const char* item_end = _item_end(p, end, escapes);
        const char* k = p;
        while (k < item_end && *k != '=')
            k++;
        // The length is compared as well, so key "ab" does not match "abc=1". The key ends at the
        // first '=', so in "k=a=b" the value is "a=b". The first match wins over later duplicates.
        if (static_cast<size_t>(k - p) == key_len && memcmp(p, key, key_len) == 0) {
            *vb = k < item_end ? k + 1 : item_end;
            *ve = item_end;
            return true;
        }
        if (item_end == end) break;
        p = item_end + 1;
    }
    return false;
}

} // namespace

// Either output pointer may be null, so the call can also serve as a plain test for the key. The
// span points into text and is not terminated.
bool ppcp_par_find(const char* text, int32_t length, const char* key, const char** value_begin,
                   const char** value_end) {
    const char* vb = nullptr;
    const char* ve = nullptr;
    bool found = _find_item(text, length, key, &vb, &ve, false);
    if (value_begin) *value_begin = found ? vb : nullptr;
    if (value_end) *value_end = found ? ve : nullptr;
    return found;
}

// When the key is not found, out becomes an empty string. With out_size <= 0 nothing is written
// and just the presence of the key is reported.
bool ppcp_par_get(char* out, int32_t out_size, const char* text, int32_t length, const char* key) {
    const char* vb;
    const char* ve;
    bool found = _find_item(text, length, key, &vb, &ve, true);
    if (out_size <= 0) return found;
    int32_t n = 0;
    if (found) {
        for (const char* p = vb; p < ve && n < out_size - 1; p++) {
            // The backslash is dropped and the next character kept; a lone one at the end of the
            // value stays. Value a\;b with out_size 3 gives "a;".
            if (*p == '\\' && p + 1 < ve) p++;
            out[n++] = *p;
        }
    }
    out[n] = 0;
    return found;
}

int32_t ppcp_par_enc_val(char* dst, int32_t max, const char* value) {
    TDU_ASSERT(max >= 0);
    if (max == 0) return 0;
    int32_t n = 0;
    for (const char* p = value ? value : ""; *p; p++) {
        bool esc = *p == ';' || *p == '\\';
        // One byte stays reserved for the NUL. "a;b" with max 3 yields "a", because the pair for
        // ';' needs two bytes and one is left. Stopping here keeps the result a prefix of the
        // value, without half a pair.
        if (n + (esc ? 2 : 1) > max - 1) break;
        if (esc) dst[n++] = '\\';
        dst[n++] = *p;
    }
    dst[n] = 0;
    return n;
}

namespace {

// Appends key=value (value already in its wire form) when it fits entirely.
bool _add_raw(char* text, int32_t capacity, const char* key, const char* value, int32_t value_len) {
    if (!text || capacity <= 0 || !key) return false;
    size_t len = strnlen(text, capacity);
    // No NUL within capacity means text is not a terminated string, so there is no end to append
    // to.
    if (len >= static_cast<size_t>(capacity)) return false;
    size_t key_len = strlen(key);
    // Counts the separator, key, '=', value and NUL before anything is written. Appending b=22 to
    // "a=1" needs 3 + 1 + 1 + 1 + 2 + 1 = 9 bytes.
    size_t need = len + (len ? 1 : 0) + key_len + 1 + value_len + 1;
    if (need > static_cast<size_t>(capacity)) return false;
    char* p = text + len;
    if (len) *p++ = ';';
    memcpy(p, key, key_len);
    p += key_len;
    *p++ = '=';
    memcpy(p, value, value_len);
    p[value_len] = 0;
    return true;
}

} // namespace

// The value goes in as it is, so a ';' inside it ends the item for whoever reads the text; such
// values belong in ppcp_par_add_enc.
bool ppcp_par_add_str(char* text, int32_t capacity, const char* key, const char* value) {
    if (!value) value = "";
    return _add_raw(text, capacity, key, value, static_cast<int32_t>(strlen(value)));
}

// Measures the escaped value first, because ppcp_par_enc_val would cut a value that is too long,
// while this call must append all or nothing.
bool ppcp_par_add_enc(char* text, int32_t capacity, const char* key, const char* value) {
    if (!value) value = "";
    if (!text || capacity <= 0 || !key) return false;
    size_t len = strnlen(text, capacity);
    if (len >= static_cast<size_t>(capacity)) return false;
    size_t escaped = 0;
    for (const char* p = value; *p; p++)
        escaped += (*p == ';' || *p == '\\') ? 2 : 1;
    size_t key_len = strlen(key);
    if (len + (len ? 1 : 0) + key_len + 1 + escaped + 1 > static_cast<size_t>(capacity)) return false;
    char* p = text + len;
    if (len) *p++ = ';';
    memcpy(p, key, key_len);
    p += key_len;
    *p++ = '=';
    // The limit is exactly the measured length plus the NUL, so the encoder writes the whole value
    // and terminates the text.
    ppcp_par_enc_val(p, static_cast<int32_t>(escaped + 1), value);
    return true;
}

bool ppcp_par_add_int(char* text, int32_t capacity, const char* key, int32_t value) {
    char buf[16];
    // to_chars writes no NUL, so the length is taken from r.ptr. The longest int32_t text,
    // -2147483648, has 11 characters and fits.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return _add_raw(text, capacity, key, buf, static_cast<int32_t>(r.ptr - buf));
}

bool ppcp_par_add_float(char* text, int32_t capacity, const char* key, float value) {
    // Formatted as "%g" in the C locale, whatever the process locale.
    char buf[48];
    // Six significant digits: one third becomes 0.333333, so reading the text back may not give
    // the same float.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::general, 6);
    return _add_raw(text, capacity, key, buf, static_cast<int32_t>(r.ptr - buf));
}
