#include "media/qtf/qtf_gen.hpp"

#include "foundation/tdu_math.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

const c3_class qtf_gen_class = {"qtf_gen", &c3_obj_class};

namespace {

// ---- big-endian output ----------------------------------------------------------
uint8_t* _put8(uint8_t* p, uint8_t v) {
    *p = v;
    return p + 1;
}
uint8_t* _put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
    return p + 2;
}
uint8_t* _put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return p + 4;
}
uint8_t* _put64(uint8_t* p, uint64_t v) {
    p = _put32(p, uint32_t(v >> 32));
    return _put32(p, uint32_t(v));
}
uint8_t* _zero(uint8_t* p, size_t n) {
    memset(p, 0, n);
    return p + n;
}
uint8_t* _put_header(uint8_t* p, const qtf_gen_atom* atom, uint32_t fourcc) {
    p = _put32(p, atom->size);
    return _put32(p, fourcc);
}
uint8_t* _put_header(uint8_t* p, const qtf_gen_atom* atom) {
    return _put_header(p, atom, atom->def->fourcc);
}
// Length-prefixed (Pascal) string.
uint8_t* _put_pstring(uint8_t* p, const char* text) {
    size_t n = strlen(text);
    p = _put8(p, uint8_t(n));
    memcpy(p, text, n);
    return p + n;
}
uint8_t* _put_matrix(uint8_t* p) {
    static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        p = _put32(p, v);
    return p;
}

constexpr uint32_t _fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// The seconds between 1904-01-01 and 1970-01-01.
constexpr int64_t _MAC_EPOCH_OFFSET = 2082844800;

uint32_t _clamp_u32(int64_t v) {
    if (v < 0) return 0;
    if (v > int64_t{UINT32_MAX}) return UINT32_MAX;
    return uint32_t(v);
}

// v x num / den rounded half away from zero, the ratio reduced first.
int64_t _rescale(int64_t v, int64_t num, int64_t den) {
    int64_t g = tdu_gcd_i64(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    int64_t x = v * num;
    int64_t q = x / den, r = x % den;
    if (2 * (r < 0 ? -r : r) >= den) q += x < 0 ? -1 : 1;
    return q;
}

#define CHECK_WRITTEN(buf, beg, atom) TDU_ASSERT(buf - beg == atom->size)

qtf_gen_track* _track(qtf_gen* gen, const qtf_gen_atom* atom) {
    TDU_ASSERT(atom->track_index >= 0 && atom->track_index < gen->tracks.count);
    return &gen->tracks.items[atom->track_index];
}

// ---- containers -----------------------------------------------------------------
void _gen_size_generic(qtf_gen* gen, qtf_gen_atom* atom, uint32_t mask) {
    uint32_t size = 8 + atom->def->prolog_size + atom->def->epilog_size;
    for (int32_t i = 0; i < atom->child_count; i++) {
        qtf_gen_atom* child = atom->children[i];
        if (child->def->gen_size) child->def->gen_size(gen, child, mask);
        size += child->size;
    }
    atom->size = size;
}

uint8_t* _gen_content_children(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t skip) {
    for (int32_t i = 0; i < atom->child_count; i++) {
        qtf_gen_atom* child = atom->children[i];
        out += child->def->gen_content(gen, child, out, skip);
    }
    return out;
}

uint32_t _gen_content_generic(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t skip) {
    TDU_ASSERT(!atom->def->prolog_size);
    TDU_ASSERT(!atom->def->epilog_size);
    uint8_t* beg = out;
    uint8_t* buf = _put_header(out, atom);
    buf = _gen_content_children(gen, atom, buf, skip);
    CHECK_WRITTEN(buf, beg, atom);
    return atom->size;
}

// ---- fixed atoms ----------------------------------------------------------------
uint32_t _gen_content_ftyp(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, _fourcc("qt  "));
    buf = _put32(buf, 0);
    buf = _put32(buf, _fourcc("qt  "));
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_mvhd(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, gen->creation_time);
    buf = _put32(buf, gen->creation_time);
    buf = _put32(buf, gen->qtf_gen_time_scale);
    buf = _put32(buf, gen->duration);
    buf = _put32(buf, 0x00010000);
    buf = _put16(buf, 0x0100);
    buf = _zero(buf, 10);
    buf = _put_matrix(buf);
    buf = _zero(buf, 24);
    buf = _put32(buf, uint32_t(gen->tracks.count + 1));
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_tkhd(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0x00000F);
    buf = _put32(buf, gen->creation_time);
    buf = _put32(buf, gen->creation_time);
    buf = _put32(buf, uint32_t(atom->track_index + 1));
    buf = _put32(buf, 0);
    buf = _put32(buf, _clamp_u32(t->_movie_duration));
    buf = _zero(buf, 8);
    buf = _put16(buf, 0);
    buf = _put16(buf, 0);
    buf = _put16(buf, t->handler_kind == 1 ? 0x0100 : 0);
    buf = _put16(buf, 0);
    buf = _put_matrix(buf);
    buf = _put32(buf, uint32_t(t->width) << 16);
    buf = _put32(buf, uint32_t(t->height) << 16);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

void _gen_size_elst(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = _track(gen, atom)->_delay > 0 ? 40 : 28;
}

uint32_t _gen_content_elst(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    if (t->_delay > 0) {
        buf = _put32(buf, 2);
        buf = _put32(buf, _clamp_u32(t->_delay));
        buf = _put32(buf, uint32_t(-1));
        buf = _put32(buf, 0x00010000);
        buf = _put32(buf, _clamp_u32(t->_movie_duration - t->_delay));
        buf = _put32(buf, uint32_t(t->_first_cto));
        buf = _put32(buf, 0x00010000);
    } else {
        buf = _put32(buf, 1);
        buf = _put32(buf, _clamp_u32(t->_movie_duration));
        buf = _put32(buf, uint32_t((t->start_offset < 0 ? -int64_t{t->start_offset} : 0) + t->_first_cto));
        buf = _put32(buf, 0x00010000);
    }
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_mdhd(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, gen->creation_time);
    buf = _put32(buf, gen->creation_time);
    buf = _put32(buf, uint32_t(t->time_scale));
    buf = _put32(buf, t->duration);
    buf = _put16(buf, 0);
    buf = _put16(buf, 0);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_hdlr_mhlr(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, _fourcc("mhlr"));
    buf = _put32(buf, t->handler_kind == 2   ? _fourcc("vide")
                      : t->handler_kind == 1 ? _fourcc("soun")
                                             : _fourcc("xxxx"));
    buf = _put32(buf, _fourcc("zelk"));
    buf = _put32(buf, 0);
    buf = _put32(buf, 0);
    buf = _put_pstring(buf, "Tovarine AV");
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_vmhd(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0x000001);
    buf = _put16(buf, 0x0040);
    for (int i = 0; i < 3; i++)
        buf = _put16(buf, 0x8000);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_smhd(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put16(buf, 0);
    buf = _put16(buf, 0);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_hdlr_dhlr(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, _fourcc("dhlr"));
    buf = _put32(buf, _fourcc("alis"));
    buf = _put32(buf, _fourcc("appl"));
    buf = _put32(buf, 0);
    buf = _put32(buf, 0);
    buf = _put_pstring(buf, "Core Media Data Handler");
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_dref(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, 1);
    buf = _put32(buf, 12);
    buf = _put32(buf, _fourcc("alis"));
    buf = _put32(buf, 0x000001);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_stsd(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t skip) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, uint32_t(atom->child_count));
    buf = _gen_content_children(gen, atom, buf, skip);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_avc1(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t skip) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _zero(buf, 6);
    buf = _put16(buf, 1);
    buf = _put16(buf, 0);
    buf = _put16(buf, 0);
    buf = _put32(buf, 0);
    buf = _put32(buf, 512);
    buf = _put32(buf, 512);
    buf = _put16(buf, uint32_t(t->width));
    buf = _put16(buf, uint32_t(t->height));
    buf = _put32(buf, 0x00480000);
    buf = _put32(buf, 0x00480000);
    buf = _put32(buf, 0);
    buf = _put16(buf, 1);
    uint8_t* name = buf;
    _zero(name, 32);
    _put_pstring(name, "H.264");
    buf += 32;
    buf = _put16(buf, 24);
    buf = _put16(buf, 0xFFFF);
    buf = _gen_content_children(gen, atom, buf, skip);
    buf = _zero(buf, 4);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

void _gen_size_avcC(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 8 + uint32_t(_track(gen, atom)->config_length);
}

uint8_t* _put_config(uint8_t* buf, const qtf_gen_track* t) {
    if (t->config_length > 0) memcpy(buf, t->config, size_t(t->config_length));
    return buf + t->config_length;
}

uint32_t _gen_content_avcC(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put_config(buf, _track(gen, atom));
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_mp4a(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t skip) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _zero(buf, 6);
    buf = _put16(buf, 1);
    buf = _put16(buf, 1);
    buf = _put16(buf, 0);
    buf = _put32(buf, 0);
    buf = _put16(buf, uint32_t(t->channel_count));
    buf = _put16(buf, 16);
    buf = _put16(buf, 0xFFFE);
    buf = _put16(buf, 0);
    buf = _put32(buf, uint32_t(t->sample_rate) << 16);
    buf = _put32(buf, 1024);
    buf = _put32(buf, 1);
    buf = _put32(buf, uint32_t(t->channel_count));
    buf = _put32(buf, 2);
    buf = _gen_content_children(gen, atom, buf, skip);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_chan(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, t->channel_count == 1 ? 0x00640001 : t->channel_count == 2 ? 0x00650002 : 0);
    buf = _put32(buf, 0);
    buf = _put32(buf, 0);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_wave_frma(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, _fourcc("mp4a"));
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_wave_mp4a(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

void _gen_size_wave_esds(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 12 + uint32_t(_track(gen, atom)->config_length);
}

uint32_t _gen_content_wave_esds(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put_config(buf, _track(gen, atom));
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_wave_null(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom, 0);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_hdlr_mdta(qtf_gen*, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, 0);
    buf = _put32(buf, _fourcc("mdta"));
    buf = _zero(buf, 12);
    buf = _zero(buf, 2);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

// ---- sample tables --------------------------------------------------------------
// Every table walks the chunks in list order and each chunk's entries in
// order; its size operation counts with the same walk that writes (out NULL
// only counts).

// stts (durations) and ctts (composition offsets): runs of equal values across
// chunk boundaries.
int32_t _walk_runs(const qtf_gen_track* t, bool composition, uint8_t* out) {
    int32_t entries = 0;
    uint32_t run = 0;
    int32_t value = 0;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        for (int32_t i = 0; i < c->entries.count; i++) {
            const qtf_sample_entry& e = c->entries.items[i];
            int32_t v = composition ? e.composition_offset : e.duration;
            if (run && v == value) {
                run++;
                continue;
            }
            if (run) {
                if (out) out = _put32(_put32(out, run), uint32_t(value));
                entries++;
            }
            run = 1;
            value = v;
        }
    }
    if (run) {
        if (out) _put32(_put32(out, run), uint32_t(value));
        entries++;
    }
    return entries;
}

// stsc: one entry for the first chunk and for each chunk whose sample count
// differs from the previous chunk's.
int32_t _walk_stsc(const qtf_gen_track* t, uint8_t* out) {
    int32_t entries = 0, index = 0, previous = -1;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        index++;
        if (c->entries.count == previous) continue;
        previous = c->entries.count;
        if (out) out = _put32(_put32(_put32(out, uint32_t(index)), uint32_t(previous)), 1);
        entries++;
    }
    return entries;
}

int32_t _count_chunks(const qtf_gen_track* t, bool* needs_64) {
    int32_t n = 0;
    if (needs_64) *needs_64 = false;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        n++;
        if (needs_64 && c->offset > int64_t{UINT32_MAX}) *needs_64 = true;
    }
    return n;
}

int32_t _count_samples(const qtf_gen_track* t) {
    int32_t n = 0;
    for (const qtf_chunk* c = t->chunks; c; c = c->next)
        n += c->entries.count;
    return n;
}

void _gen_size_stts(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 16 + 8 * uint32_t(_walk_runs(_track(gen, atom), false, nullptr));
}

void _gen_size_ctts(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 16 + 8 * uint32_t(_walk_runs(_track(gen, atom), true, nullptr));
}

uint32_t _gen_content_runs(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, bool composition) {
    const qtf_gen_track* t = _track(gen, atom);
    int32_t entry_count = int32_t((atom->size - 16) / 8);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, uint32_t(entry_count));
    int32_t rv = _walk_runs(t, composition, buf);
    TDU_ASSERT(rv == entry_count);
    buf += 8 * rv;
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

uint32_t _gen_content_stts(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    return _gen_content_runs(gen, atom, out, false);
}

uint32_t _gen_content_ctts(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    return _gen_content_runs(gen, atom, out, true);
}

void _gen_size_stss(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 16 + 4 * uint32_t(_count_chunks(_track(gen, atom), nullptr));
}

uint32_t _gen_content_stss(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    int32_t entry_count = int32_t((atom->size - 16) / 4);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, uint32_t(entry_count));
    int32_t rv = 0;
    uint32_t first = 1;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        buf = _put32(buf, first);
        first += uint32_t(c->entries.count);
        rv++;
    }
    TDU_ASSERT(rv == entry_count);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

void _gen_size_stsc(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 16 + 12 * uint32_t(_walk_stsc(_track(gen, atom), nullptr));
}

uint32_t _gen_content_stsc(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    int32_t entry_count = int32_t((atom->size - 16) / 12);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, uint32_t(entry_count));
    int32_t rv = _walk_stsc(t, buf);
    TDU_ASSERT(rv == entry_count);
    buf += 12 * rv;
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

void _gen_size_stsz(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    atom->size = 20 + 4 * uint32_t(_count_samples(_track(gen, atom)));
}

uint32_t _gen_content_stsz(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    int32_t entry_count = int32_t((atom->size - 20) / 4);
    uint8_t* buf = _put_header(out, atom);
    buf = _put32(buf, 0);
    buf = _put32(buf, 0);
    buf = _put32(buf, uint32_t(entry_count));
    int32_t rv = 0;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        for (int32_t i = 0; i < c->entries.count; i++, rv++)
            buf = _put32(buf, uint32_t(c->entries.items[i].size));
    }
    TDU_ASSERT(rv == entry_count);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

void _gen_size_stco(qtf_gen* gen, qtf_gen_atom* atom, uint32_t) {
    bool wide = false;
    int32_t n = _count_chunks(_track(gen, atom), &wide);
    atom->size = 16 + (wide ? 8u : 4u) * uint32_t(n);
}

// "co64" instead of "stco" when some chunk starts at 4 GiB or beyond.
uint32_t _gen_content_stco(qtf_gen* gen, qtf_gen_atom* atom, uint8_t* out, uint32_t) {
    const qtf_gen_track* t = _track(gen, atom);
    bool wide = false;
    int32_t entry_count = _count_chunks(t, &wide);
    uint8_t* buf = _put_header(out, atom, wide ? _fourcc("co64") : _fourcc("stco"));
    buf = _put32(buf, 0);
    buf = _put32(buf, uint32_t(entry_count));
    int32_t rv = 0;
    for (const qtf_chunk* c = t->chunks; c; c = c->next, rv++)
        buf = wide ? _put64(buf, uint64_t(c->offset)) : _put32(buf, uint32_t(c->offset));
    TDU_ASSERT(rv == entry_count);
    CHECK_WRITTEN(buf, out, atom);
    return atom->size;
}

// ---- tree preparation -------------------------------------------------------------
void _init_atom_tree(qtf_gen_atom* atom) {
    const qtf_atom_def* def = atom->def;
    atom->content_flags = def->flags[2] | def->flags[3] | 1;
    atom->size_flags = def->flags[0] | def->flags[1];
    if (atom->size_flags) TDU_ASSERT(atom->def->gen_size);
    if (def->gen_size) {
        atom->size_flags |= 1;
    } else {
        atom->size = def->fixed_size;
        TDU_ASSERT(!atom->def->prolog_size);
        TDU_ASSERT(!atom->def->epilog_size);
    }
    for (int32_t i = 0; i < atom->child_count; i++) {
        qtf_gen_atom* child = atom->children[i];
        if (atom->track_index >= 0) child->track_index = atom->track_index;
        _init_atom_tree(child);
        child->parent = atom;
        atom->size_flags |= child->size_flags;
        atom->content_flags |= child->content_flags;
    }
}

const qtf_atom_def* _def(int index) {
    return &qtf_atom_defs[index];
}

qtf_gen_atom* _qtf_gen_trak_video_create() {
    auto* stsd = qtf_gen_atom_new(_def(20), {qtf_gen_atom_new(_def(21), {qtf_gen_atom_new(_def(22))})});
    auto* stbl = qtf_gen_atom_new(_def(19), {stsd, qtf_gen_atom_new(_def(23)), qtf_gen_atom_new(_def(24)),
                                             qtf_gen_atom_new(_def(26)), qtf_gen_atom_new(_def(28)),
                                             qtf_gen_atom_new(_def(29)), qtf_gen_atom_new(_def(30))});
    auto* minf = qtf_gen_atom_new(_def(14), {qtf_gen_atom_new(_def(15)), qtf_gen_atom_new(_def(16)),
                                             qtf_gen_atom_new(_def(17), {qtf_gen_atom_new(_def(18))}), stbl});
    auto* mdia = qtf_gen_atom_new(_def(11), {qtf_gen_atom_new(_def(12)), qtf_gen_atom_new(_def(13)), minf});
    return qtf_gen_atom_new(
        _def(3), {qtf_gen_atom_new(_def(4)), qtf_gen_atom_new(_def(9), {qtf_gen_atom_new(_def(10))}), mdia});
}

qtf_gen_atom* _qtf_gen_trak_audio_create() {
    auto* wave = qtf_gen_atom_new(_def(34), {qtf_gen_atom_new(_def(35)), qtf_gen_atom_new(_def(36)),
                                             qtf_gen_atom_new(_def(37)), qtf_gen_atom_new(_def(38))});
    auto* stsd = qtf_gen_atom_new(_def(20), {qtf_gen_atom_new(_def(32), {qtf_gen_atom_new(_def(33)), wave})});
    auto* stbl = qtf_gen_atom_new(_def(19), {stsd, qtf_gen_atom_new(_def(23)), qtf_gen_atom_new(_def(28)),
                                             qtf_gen_atom_new(_def(29)), qtf_gen_atom_new(_def(30))});
    auto* minf = qtf_gen_atom_new(_def(14), {qtf_gen_atom_new(_def(31)), qtf_gen_atom_new(_def(16)),
                                             qtf_gen_atom_new(_def(17), {qtf_gen_atom_new(_def(18))}), stbl});
    auto* mdia = qtf_gen_atom_new(_def(11), {qtf_gen_atom_new(_def(12)), qtf_gen_atom_new(_def(13)), minf});
    return qtf_gen_atom_new(
        _def(3), {qtf_gen_atom_new(_def(4)), qtf_gen_atom_new(_def(9), {qtf_gen_atom_new(_def(10))}), mdia});
}

qtf_gen_atom* _qtf_gen_meta_create() {
    return qtf_gen_atom_new(_def(39), {qtf_gen_atom_new(_def(40))});
}

// The per-track figures of the movie time scale: the delay of the first
// sample and the track's whole duration; the movie lasts as long as its
// longest track. And the media time at which the track's presentation starts.
void _update_durations(qtf_gen* gen) {
    int64_t movie = 0;
    for (int32_t i = 0; i < gen->tracks.count; i++) {
        qtf_gen_track* t = &gen->tracks.items[i];
        int64_t scale = t->time_scale > 0 ? t->time_scale : 1;
        t->_delay = _rescale(t->start_offset, gen->qtf_gen_time_scale, scale);
        int64_t media = _rescale(int64_t{t->duration}, gen->qtf_gen_time_scale, scale);
        t->_movie_duration = t->_delay + media;
        if (t->_movie_duration < 0) t->_movie_duration = 0;
        if (t->_movie_duration > movie) movie = t->_movie_duration;
        // The presentation starts with the first sample's presentation time,
        // which reordered frames put after its decode time.
        t->_first_cto = 0;
        if (t->chunks && t->chunks->entries.count && t->chunks->entries.items[0].composition_offset > 0) {
            t->_first_cto = t->chunks->entries.items[0].composition_offset;
        }
    }
    gen->duration = _clamp_u32(movie);
}

int32_t _write_all(FILE* file, const uint8_t* data, size_t size, const char* what) {
    if (fwrite(data, 1, size, file) != size || fflush(file) != 0) {
        return TDU_ERR(tdu_err_from_errno(), "%s", what);
    }
    return 0;
}

} // namespace

const qtf_atom_def qtf_atom_defs[QTF_ATOM_DEF_COUNT] = {
    {_fourcc("ftyp"), 20, 0, 0, {}, nullptr, _gen_content_ftyp},
    {_fourcc("moov"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("mvhd"), 108, 0, 0, {}, nullptr, _gen_content_mvhd},
    {_fourcc("trak"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("tkhd"), 92, 0, 0, {}, nullptr, _gen_content_tkhd},
    {_fourcc("tapt"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("clef"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("prof"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("enof"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("edts"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("elst"), 0, 0, 0, {}, _gen_size_elst, _gen_content_elst},
    {_fourcc("mdia"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("mdhd"), 32, 0, 0, {}, nullptr, _gen_content_mdhd},
    {_fourcc("hdlr"), 44, 0, 0, {}, nullptr, _gen_content_hdlr_mhlr},
    {_fourcc("minf"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("vmhd"), 20, 0, 0, {}, nullptr, _gen_content_vmhd},
    {_fourcc("hdlr"), 56, 0, 0, {}, nullptr, _gen_content_hdlr_dhlr},
    {_fourcc("dinf"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("dref"), 28, 0, 0, {}, nullptr, _gen_content_dref},
    {_fourcc("stbl"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("stsd"), 0, 8, 0, {}, _gen_size_generic, _gen_content_stsd},
    {_fourcc("avc1"), 0, 78, 4, {}, _gen_size_generic, _gen_content_avc1},
    {_fourcc("avcC"), 0, 0, 0, {}, _gen_size_avcC, _gen_content_avcC},
    {_fourcc("stts"), 0, 0, 0, {}, _gen_size_stts, _gen_content_stts},
    {_fourcc("ctts"), 0, 0, 0, {}, _gen_size_ctts, _gen_content_ctts},
    {_fourcc("cslg"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("stss"), 0, 0, 0, {}, _gen_size_stss, _gen_content_stss},
    {_fourcc("sdtp"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("stsc"), 0, 0, 0, {}, _gen_size_stsc, _gen_content_stsc},
    {_fourcc("stsz"), 0, 0, 0, {}, _gen_size_stsz, _gen_content_stsz},
    {_fourcc("stco"), 0, 0, 0, {}, _gen_size_stco, _gen_content_stco},
    {_fourcc("smhd"), 16, 0, 0, {}, nullptr, _gen_content_smhd},
    {_fourcc("mp4a"), 0, 44, 0, {}, _gen_size_generic, _gen_content_mp4a},
    {_fourcc("chan"), 24, 0, 0, {}, nullptr, _gen_content_chan},
    {_fourcc("wave"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("frma"), 12, 0, 0, {}, nullptr, _gen_content_wave_frma},
    {_fourcc("mp4a"), 12, 0, 0, {}, nullptr, _gen_content_wave_mp4a},
    {_fourcc("esds"), 0, 0, 0, {}, _gen_size_wave_esds, _gen_content_wave_esds},
    {_fourcc("    "), 8, 0, 0, {}, nullptr, _gen_content_wave_null},
    {_fourcc("meta"), 0, 0, 0, {}, _gen_size_generic, _gen_content_generic},
    {_fourcc("hdlr"), 34, 0, 0, {}, nullptr, _gen_content_hdlr_mdta},
    {_fourcc("keys"), 0, 0, 0, {}, nullptr, nullptr},
    {_fourcc("ilst"), 0, 0, 0, {}, nullptr, nullptr},
};

qtf_gen_atom* qtf_gen_atom_alloc(int32_t child_count) {
    size_t bytes = sizeof(qtf_gen_atom) + sizeof(qtf_gen_atom*) * size_t(child_count > 0 ? child_count : 0);
    auto* atom = static_cast<qtf_gen_atom*>(calloc(1, bytes));
    if (!atom) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc an atom with %d subatoms", child_count);
    atom->child_count = child_count;
    atom->track_index = -1;
    atom->children = reinterpret_cast<qtf_gen_atom**>(atom + 1);
    return atom;
}

qtf_gen_atom* qtf_gen_atom_new(const qtf_atom_def* def, std::initializer_list<qtf_gen_atom*> children) {
    qtf_gen_atom* atom = qtf_gen_atom_alloc(int32_t(children.size()));
    atom->def = def;
    int32_t i = 0;
    for (qtf_gen_atom* child : children)
        atom->children[i++] = child;
    return atom;
}

void qtf_gen_atom_free(qtf_gen_atom* atom) {
    if (!atom) return;
    for (int32_t i = 0; i < atom->child_count; i++)
        qtf_gen_atom_free(atom->children[i]);
    free(atom);
}

qtf_gen_atom* qtf_gen_moov_create(qtf_gen* gen) {
    int32_t n = gen->tracks.count;
    qtf_gen_atom* moov = qtf_gen_atom_alloc(n + 2);
    moov->def = _def(1);
    moov->children[0] = qtf_gen_atom_new(_def(2));
    for (int32_t i = 0; i < n; i++) {
        int32_t type = gen->tracks.items[i].type;
        TDU_ASSERT(type == QTF_GEN_TRACK_VIDEO || type == QTF_GEN_TRACK_AUDIO);
        qtf_gen_atom* trak =
            type == QTF_GEN_TRACK_VIDEO ? _qtf_gen_trak_video_create() : _qtf_gen_trak_audio_create();
        trak->track_index = i;
        moov->children[i + 1] = trak;
    }
    moov->children[n + 1] = _qtf_gen_meta_create();
    return moov;
}

qtf_gen::~qtf_gen() {
    for (int32_t i = 0; i < tracks.count; i++)
        free(tracks.items[i].config);
    _tdu_list_resize(&tracks, 0);
    qtf_gen_atom_free(ftyp);
    qtf_gen_atom_free(moov);
    free(moov_bytes);
}

c3_ref<qtf_gen> qtf_gen_create() {
    auto* gen = new (std::nothrow) qtf_gen();
    if (!gen) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc qtf_gen object");
    gen->creation_time = uint32_t(int64_t(time(nullptr)) + _MAC_EPOCH_OFFSET);
    gen->ftyp = qtf_gen_atom_new(_def(0));
    _init_atom_tree(gen->ftyp);
    gen->ftyp->def->gen_content(gen, gen->ftyp, gen->ftyp_bytes, 0);
    return c3_ref<qtf_gen>::adopt(gen);
}

qtf_gen_track* qtf_gen_add_track(qtf_gen* gen, int32_t type) {
    qtf_gen_track* t = _tdu_list_pre_add(&gen->tracks);
    memset(static_cast<void*>(t), 0, sizeof *t);
    t->type = type;
    t->handler_kind = type == QTF_GEN_TRACK_VIDEO ? 2 : type == QTF_GEN_TRACK_AUDIO ? 1 : 0;
    return t;
}

int32_t qtf_gen_write_ftyp(qtf_gen* gen, FILE* file) {
    return _write_all(file, gen->ftyp_bytes, sizeof gen->ftyp_bytes, "ftyp write error");
}

int32_t qtf_gen_write_moov(qtf_gen* gen, FILE* file, const qtf_chunk* const* chunk_lists) {
    if (!gen->moov) {
        gen->moov = qtf_gen_moov_create(gen);
        _init_atom_tree(gen->moov);
    }
    for (int32_t i = 0; i < gen->tracks.count; i++)
        gen->tracks.items[i].chunks = chunk_lists ? chunk_lists[i] : nullptr;
    _update_durations(gen);
    gen->moov->def->gen_size(gen, gen->moov, 0);
    uint32_t size = gen->moov->size;
    if (size > gen->moov_capacity) {
        auto* bytes = static_cast<uint8_t*>(realloc(gen->moov_bytes, size));
        if (!bytes) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc the moov buffer");
        gen->moov_bytes = bytes;
        gen->moov_capacity = size;
    }
    gen->moov_size = gen->moov->def->gen_content(gen, gen->moov, gen->moov_bytes, 0);
    for (int32_t i = 0; i < gen->tracks.count; i++)
        gen->tracks.items[i].chunks = nullptr;
    return _write_all(file, gen->moov_bytes, gen->moov_size, "moov write error");
}
