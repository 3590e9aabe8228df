/*
 * Turns the description of a movie's tracks into the bytes of the QuickTime "ftyp" and "moov"
 * atoms and writes them to a file. A movie is a tree of atoms, each pointing to a row of one table
 * that gives its type and the function for its fields; one recursive writer walks that tree. The
 * "ftyp" bytes are made once at creation, while the "moov" tree is built at the first write and
 * kept, so the tracks must be added before then. Each "moov" write lends the chunk lists to the
 * tracks, works out the durations, runs the tree once without a buffer to learn the size and again
 * into a buffer of that size. Both runs must therefore see the same data.
 */
#include "media/qtf/qtf_gen.hpp"

#include "foundation/tdu_br.hpp"
#include "foundation/tdu_math.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

const c3_class qtf_gen_class = {"qtf_gen", &c3_obj_class};

namespace {

// The seconds between 1904-01-01 and 1970-01-01.
constexpr int64_t _MAC_EPOCH_OFFSET = 2082844800;

// Saturates instead of casting, since a cast would wrap: -5 gives 0 and 5000000000 gives
// 4294967295. The duration fields of the headers are 32 bits wide.
uint32_t _clamp_u32(int64_t v) {
    if (v < 0) return 0;
    if (v > int64_t{UINT32_MAX}) return UINT32_MAX;
    return uint32_t(v);
}

// v x num / den rounded half away from zero, the ratio reduced first.
int64_t _rescale(int64_t v, int64_t num, int64_t den) {
    // Reducing the ratio keeps v * num small, though the product must still fit 64 bits. From
    // scale 30000 to scale 600 the ratio becomes 1 / 50, so 3003 gives 60 remainder 3, which
    // rounds to 60. den must be positive; _update_durations passes at least 1.
    int64_t g = tdu_gcd_i64(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    int64_t x = v * num;
    int64_t q = x / den, r = x % den;
    // The remainder has the sign of x, so its magnitude is compared and the step goes away from
    // zero: with 1 / 50, 3025 gives 60 remainder 25 and becomes 61, and -3025 becomes -61.
    if (2 * (r < 0 ? -r : r) >= den) q += x < 0 ? -1 : 1;
    return q;
}

// Valid only for atoms inside a "trak", once _init_atom_tree has passed the index down. Atoms
// elsewhere keep -1 and fail the assertion.
qtf_gen_track* _track(qtf_gen* gen, const qtf_gen_atom* atom) {
    TDU_ASSERT(atom->track_index >= 0 && atom->track_index < gen->tracks.count);
    return &gen->tracks.items[atom->track_index];
}

// ---- atoms and their common fields -------------------------------------------------
void _atom(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out);

// The order of the children array is the order in the file.
void _children(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    for (int32_t i = 0; i < atom->child_count; i++)
        _atom(gen, atom->children[i], out);
}

// An atom: its size (filled in when it closes), its type, its fields.
void _atom(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_atom_def* def = atom->def;
    tdu_bw_block block = tdu_bw_open_be32(out);
    // A row with a type function chooses its type at write time; "stco" uses this to become
    // "co64".
    tdu_bw_u32be(out, def->type ? def->type(gen, atom) : def->fourcc);
    // A row without a fields function is a plain container. One that has both fields and children,
    // such as "stsd" or "avc1", must call _children itself at the right place, or its children are
    // left out.
    if (def->fields)
        def->fields(gen, atom, out);
    else
        _children(gen, atom, out);
    tdu_bw_close(out, block);
}

// The version (0) and flags of a "full" atom.
void _version_flags(tdu_bw* out, uint32_t flags) {
    tdu_bw_u8(out, 0);
    tdu_bw_u24be(out, flags);
}

// The identity transformation: a b u / c d v / x y w, u v w in 2.30.
void _identity_matrix(tdu_bw* out) {
    for (int row = 0; row < 3; row++) {
        for (int col = 0; col < 3; col++) {
            double v = row == col ? 1.0 : 0.0;
            // The last column has 30 fractional bits and the others 16, so the diagonal comes out
            // as 0x00010000, 0x00010000, 0x40000000.
            tdu_bw_fixed32be(out, v, col == 2 ? 30 : 16);
        }
    }
}

// Copies the codec configuration as it was given. With a length of 0 it adds nothing and the
// enclosing atom stays valid in size.
void _config(tdu_bw* out, const qtf_gen_track* t) {
    if (t->config_length > 0) tdu_bw_bytes(out, t->config, size_t(t->config_length));
}

// ---- fixed atoms ----------------------------------------------------------------
void _ftyp(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    // These 12 bytes and the 8 of the atom header make 20, which must equal the size of ftyp_bytes
    // exactly; qtf_gen_create asserts it. Another compatible brand needs a larger array.
    tdu_bw_fourcc(out, "qt  "); // major brand
    tdu_bw_u32be(out, 0);       // minor version
    tdu_bw_fourcc(out, "qt  "); // compatible brand
}

void _mvhd(qtf_gen* gen, const qtf_gen_atom*, tdu_bw* out) {
    _version_flags(out, 0);
    tdu_bw_u32be(out, gen->creation_time); // creation
    tdu_bw_u32be(out, gen->creation_time); // modification
    tdu_bw_u32be(out, gen->qtf_gen_time_scale);
    tdu_bw_u32be(out, gen->duration);
    tdu_bw_fixed32be(out, 1.0, 16); // preferred rate
    tdu_bw_fixed16be(out, 1.0, 8);  // preferred volume
    tdu_bw_zeros(out, 10);          // reserved
    _identity_matrix(out);
    tdu_bw_zeros(out, 24);                              // preview, poster, selection and current times
    // Track ids are the track index plus 1, as in _tkhd: two tracks use 1 and 2, and 3 is the next
    // free one.
    tdu_bw_u32be(out, uint32_t(gen->tracks.count + 1)); // next track id
}

void _tkhd(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0x00000F); // enabled, in movie, in preview, in poster
    tdu_bw_u32be(out, gen->creation_time);
    tdu_bw_u32be(out, gen->creation_time);
    tdu_bw_u32be(out, uint32_t(atom->track_index + 1)); // track id
    tdu_bw_u32be(out, 0);                               // reserved
    // In the movie time scale and including the delay of the first sample, unlike the duration in
    // _mdhd, which counts the media alone in the track's own scale.
    tdu_bw_u32be(out, _clamp_u32(t->_movie_duration));
    tdu_bw_zeros(out, 8);                                       // reserved
    tdu_bw_u16be(out, 0);                                       // layer
    tdu_bw_u16be(out, 0);                                       // alternate group
    tdu_bw_fixed16be(out, t->handler_kind == 1 ? 1.0 : 0.0, 8); // volume
    tdu_bw_u16be(out, 0);                                       // reserved
    _identity_matrix(out);
    tdu_bw_fixed32be(out, t->width, 16);
    tdu_bw_fixed32be(out, t->height, 16);
}

// One edit of media from media_time on, at rate 1.
void _edit(tdu_bw* out, int64_t duration, uint32_t media_time) {
    // The two values have different units: duration is in the movie time scale, media_time in the
    // time scale of the track.
    tdu_bw_u32be(out, _clamp_u32(duration));
    tdu_bw_u32be(out, media_time);
    tdu_bw_fixed32be(out, 1.0, 16);
}

// A delayed track starts with an empty edit (media time -1).
void _elst(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    // _delay is already rounded to the movie time scale, so a positive start offset too small to
    // reach half a unit gives 0 and takes the single edit below.
    if (t->_delay > 0) {
        tdu_bw_u32be(out, 2);
        _edit(out, t->_delay, uint32_t(-1));
        // _movie_duration includes the delay, which the empty edit has already used up. With a
        // delay of 60 and a movie duration of 6060, the edits last 60 and 6000.
        _edit(out, t->_movie_duration - t->_delay, uint32_t(t->_first_cto));
    } else {
        tdu_bw_u32be(out, 1);
        // A negative start offset means that the media begins before the movie does, so the edit
        // enters the media that much later: an offset of -1024 with a first composition offset of
        // 0 starts at media time 1024. _movie_duration is already shorter by the same amount,
        // because the negative delay was added to it.
        _edit(out, t->_movie_duration,
              uint32_t((t->start_offset < 0 ? -int64_t{t->start_offset} : 0) + t->_first_cto));
    }
}

void _mdhd(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    tdu_bw_u32be(out, gen->creation_time);
    tdu_bw_u32be(out, gen->creation_time);
    // Scale and duration are those of the track, so the entries of "stts" are counted in this same
    // unit.
    tdu_bw_u32be(out, uint32_t(t->time_scale));
    tdu_bw_u32be(out, t->duration);
    tdu_bw_u16be(out, 0); // language
    tdu_bw_u16be(out, 0); // quality
}

// A handler reference: component type and subtype, manufacturer, flags and
// flags mask (0), name.
void _handler(tdu_bw* out, uint32_t type, uint32_t subtype, uint32_t manufacturer, const char* name) {
    _version_flags(out, 0);
    tdu_bw_u32be(out, type);
    tdu_bw_u32be(out, subtype);
    tdu_bw_u32be(out, manufacturer);
    tdu_bw_u32be(out, 0);
    tdu_bw_u32be(out, 0);
    tdu_bw_pstring(out, name);
}

void _hdlr_mhlr(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    // handler_kind is set from the track type by qtf_gen_add_track, and it also decides the volume
    // in _tkhd.
    uint32_t subtype = t->handler_kind == 2   ? tdu_fourcc("vide")
                       : t->handler_kind == 1 ? tdu_fourcc("soun")
                                              : tdu_fourcc("xxxx");
    _handler(out, tdu_fourcc("mhlr"), subtype, tdu_fourcc("zelk"), "Tovarine AV");
}

void _hdlr_dhlr(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    _handler(out, tdu_fourcc("dhlr"), tdu_fourcc("alis"), tdu_fourcc("appl"), "Core Media Data Handler");
}

void _hdlr_mdta(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    _version_flags(out, 0);
    tdu_bw_u32be(out, 0); // component type
    tdu_bw_fourcc(out, "mdta");
    tdu_bw_zeros(out, 12); // manufacturer, flags, flags mask
    tdu_bw_u16be(out, 0);  // empty name
}

void _vmhd(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    _version_flags(out, 0x000001); // no lean ahead
    tdu_bw_u16be(out, 0x0040);     // graphics mode: dither copy
    for (int i = 0; i < 3; i++)
        tdu_bw_u16be(out, 0x8000); // opcolor
}

void _smhd(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    _version_flags(out, 0);
    tdu_bw_u16be(out, 0); // balance
    tdu_bw_u16be(out, 0); // reserved
}

// One data reference: the movie file itself.
void _dref(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    _version_flags(out, 0);
    tdu_bw_u32be(out, 1);
    // The reference is written in place rather than as a node of the tree. With the self reference
    // flag no alias data follows, so the atom is just 12 bytes: size, type, version and flags.
    tdu_bw_block alis = tdu_bw_open_be32(out);
    tdu_bw_fourcc(out, "alis");
    _version_flags(out, 0x000001); // self reference
    tdu_bw_close(out, alis);
}

void _stsd(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    _version_flags(out, 0);
    // Both track builders put a single description here, which is why _walk_stsc can name
    // description 1 for every chunk.
    tdu_bw_u32be(out, uint32_t(atom->child_count));
    _children(gen, atom, out);
}

// The start of every sample description.
void _sample_description(tdu_bw* out) {
    tdu_bw_zeros(out, 6);
    tdu_bw_u16be(out, 1); // data reference index
}

void _avc1(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _sample_description(out);
    tdu_bw_u16be(out, 0);   // version
    tdu_bw_u16be(out, 0);   // revision
    tdu_bw_u32be(out, 0);   // vendor
    tdu_bw_u32be(out, 512); // temporal quality
    tdu_bw_u32be(out, 512); // spatial quality
    tdu_bw_u16be(out, uint32_t(t->width));
    tdu_bw_u16be(out, uint32_t(t->height));
    tdu_bw_fixed32be(out, 72.0, 16); // horizontal resolution, dpi
    tdu_bw_fixed32be(out, 72.0, 16); // vertical resolution
    tdu_bw_u32be(out, 0);            // data size
    tdu_bw_u16be(out, 1);            // frames per sample
    tdu_bw_pstring_field(out, "H.264", 32);
    tdu_bw_u16be(out, 24);     // depth
    tdu_bw_u16be(out, 0xFFFF); // color table: none
    // The "avcC" child has to come after all the fixed fields and before the terminator, since a
    // reader finds it by its offset from the start of the description.
    _children(gen, atom, out);
    tdu_bw_zeros(out, 4); // terminator
}

void _avcC(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    _config(out, _track(gen, atom));
}

// A version 1 sound description of AAC: 1024 frames per packet.
void _mp4a(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _sample_description(out);
    tdu_bw_u16be(out, 1); // version
    tdu_bw_u16be(out, 0); // revision
    tdu_bw_u32be(out, 0); // vendor
    tdu_bw_u16be(out, uint32_t(t->channel_count));
    tdu_bw_u16be(out, 16);     // sample size
    tdu_bw_u16be(out, 0xFFFE); // compression id -2: compressed
    tdu_bw_u16be(out, 0);      // packet size
    tdu_bw_fixed32be(out, t->sample_rate, 16);
    tdu_bw_u32be(out, 1024);                       // samples per packet
    tdu_bw_u32be(out, 1);                          // bytes per packet
    tdu_bw_u32be(out, uint32_t(t->channel_count)); // bytes per frame
    tdu_bw_u32be(out, 2);                          // bytes per sample
    // The "chan" and "wave" children extend the version 1 description, so they follow its last
    // fixed field.
    _children(gen, atom, out);
}

// The channel layout: mono or stereo by tag, else none.
void _chan(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    tdu_bw_u32be(out, t->channel_count == 1 ? 0x00640001 : t->channel_count == 2 ? 0x00650002 : 0);
    tdu_bw_u32be(out, 0); // channel bitmap
    tdu_bw_u32be(out, 0); // channel descriptions
}

void _wave_frma(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    tdu_bw_fourcc(out, "mp4a");
}

void _wave_mp4a(qtf_gen*, const qtf_gen_atom*, tdu_bw* out) {
    tdu_bw_u32be(out, 0);
}

void _wave_esds(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    // The configuration of an audio track follows a version word here, while _avcC writes that of
    // a video track with nothing in front. The bytes in config must be laid out accordingly.
    _version_flags(out, 0);
    _config(out, _track(gen, atom));
}

// Writes no fields, so the atom is only its 8-byte header with type 0, the mark that ends the list
// inside "wave".
void _wave_terminator(qtf_gen*, const qtf_gen_atom*, tdu_bw*) {}

// ---- sample tables --------------------------------------------------------------
// Every table walks the chunks in list order and each chunk's entries in
// order; the counting pass of the writer sizes it with the same walk.

// stts (durations) and ctts (composition offsets): runs of equal values across
// chunk boundaries. Writes the runs when out is set; returns their count.
int32_t _walk_runs(const qtf_gen_track* t, bool composition, tdu_bw* out) {
    int32_t entries = 0;
    uint32_t run = 0;
    int32_t value = 0;
    // A run is written only when it is over, because its length comes before its value in the
    // table.
    auto put = [&] {
        if (out) {
            tdu_bw_u32be(out, run);
            // Composition offsets may be negative; the cast keeps their two's complement bits.
            tdu_bw_u32be(out, uint32_t(value));
        }
        entries++;
    };
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        for (int32_t i = 0; i < c->entries.count; i++) {
            const qtf_sample_entry& e = c->entries.items[i];
            int32_t v = composition ? e.composition_offset : e.duration;
            // run is 0 only before the first sample, so a first value of 0 starts a run instead of
            // matching the initial value. Chunks with durations 1001, 1001 and 1001, 1000 give two
            // entries: 3 x 1001 and 1 x 1000.
            if (run && v == value) {
                run++;
                continue;
            }
            if (run) put();
            run = 1;
            value = v;
        }
    }
    // The last run has no following value to end it. A track without samples has no run and gets
    // no entry.
    if (run) put();
    return entries;
}

// stsc: one entry for the first chunk and for each chunk whose sample count
// differs from the previous chunk's.
int32_t _walk_stsc(const qtf_gen_track* t, tdu_bw* out) {
    // previous starts at -1, which no count can equal, so the first chunk is always entered.
    // Chunks of 30, 30 and 12 samples give the entries (1, 30) and (3, 12). The index counts from
    // 1 and must advance for skipped chunks too.
    int32_t entries = 0, index = 0, previous = -1;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        index++;
        if (c->entries.count == previous) continue;
        previous = c->entries.count;
        if (out) {
            tdu_bw_u32be(out, uint32_t(index)); // first chunk
            tdu_bw_u32be(out, uint32_t(previous));
            tdu_bw_u32be(out, 1); // sample description
        }
        entries++;
    }
    return entries;
}

// Counts the chunks and, when asked, tells whether some offset needs more than 32 bits. A single
// such chunk widens the whole table, as its entries share one width.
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

void _runs(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out, bool composition) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    // The count stands before the entries, so the runs are walked twice. Using one function for
    // both walks keeps the count and the entries in step.
    tdu_bw_u32be(out, uint32_t(_walk_runs(t, composition, nullptr)));
    _walk_runs(t, composition, out);
}

void _stts(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    _runs(gen, atom, out, false);
}

void _ctts(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    _runs(gen, atom, out, true);
}

// Every chunk starts with a sync sample.
void _stss(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    tdu_bw_u32be(out, uint32_t(_count_chunks(t, nullptr)));
    // Sample numbers start at 1 and run on across chunks: chunks of 30, 30 and 12 samples list 1,
    // 31 and 61. This holds only if the writer begins each video chunk with a sync sample.
    uint32_t first = 1;
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        tdu_bw_u32be(out, first);
        first += uint32_t(c->entries.count);
    }
}

void _stsc(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    tdu_bw_u32be(out, uint32_t(_walk_stsc(t, nullptr)));
    _walk_stsc(t, out);
}

void _stsz(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    _version_flags(out, 0);
    tdu_bw_u32be(out, 0); // sample size: each its own
    tdu_bw_u32be(out, uint32_t(_count_samples(t)));
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        for (int32_t i = 0; i < c->entries.count; i++)
            tdu_bw_u32be(out, uint32_t(c->entries.items[i].size));
    }
}

// "co64" instead of "stco" when some chunk starts at 4 GiB or beyond.
uint32_t _stco_type(qtf_gen* gen, const qtf_gen_atom* atom) {
    // Asks the same question of the same list as _stco does, so the type in the header always
    // agrees with the width of the entries.
    bool wide = false;
    _count_chunks(_track(gen, atom), &wide);
    return wide ? tdu_fourcc("co64") : tdu_fourcc("stco");
}

void _stco(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out) {
    const qtf_gen_track* t = _track(gen, atom);
    bool wide = false;
    int32_t entry_count = _count_chunks(t, &wide);
    _version_flags(out, 0);
    tdu_bw_u32be(out, uint32_t(entry_count));
    for (const qtf_chunk* c = t->chunks; c; c = c->next) {
        if (wide)
            tdu_bw_u64be(out, uint64_t(c->offset));
        else
            tdu_bw_u32be(out, uint32_t(c->offset));
    }
}

// ---- tree preparation -------------------------------------------------------------
void _init_atom_tree(qtf_gen_atom* atom) {
    for (int32_t i = 0; i < atom->child_count; i++) {
        qtf_gen_atom* child = atom->children[i];
        // The index goes down before the recursion, so it reaches the deepest atoms. The test
        // keeps the -1 of "moov" from overwriting the indexes that qtf_gen_moov_create put on its
        // "trak" children.
        if (atom->track_index >= 0) child->track_index = atom->track_index;
        _init_atom_tree(child);
        child->parent = atom;
    }
}

// The index is a row number of qtf_atom_defs. The builders below use these numbers directly, so
// inserting or moving a row means renumbering them.
const qtf_atom_def* _def(int index) {
    return &qtf_atom_defs[index];
}

// Built from the leaves up, because an atom takes its children when it is made. Only the video
// table has "ctts", for reordered frames, and "stss", for sync samples.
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

// There is no "stss" here, which by the format means that every sample is a sync sample. The sound
// description nests "wave", which carries the decoder configuration.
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
    // Has to run before the tree is written, since "mvhd", "tkhd" and "elst" read its results.
    // With a movie scale of 600 and a track scale of 48000, a start offset of 4800 gives a delay
    // of 60, a duration of 480000 gives 6000, and the track ends at 6060.
    int64_t movie = 0;
    for (int32_t i = 0; i < gen->tracks.count; i++) {
        qtf_gen_track* t = &gen->tracks.items[i];
        // A time scale that was never set counts as 1, which keeps _rescale from dividing by 0.
        int64_t scale = t->time_scale > 0 ? t->time_scale : 1;
        t->_delay = _rescale(t->start_offset, gen->qtf_gen_time_scale, scale);
        int64_t media = _rescale(int64_t{t->duration}, gen->qtf_gen_time_scale, scale);
        t->_movie_duration = t->_delay + media;
        // A negative start offset can exceed the length of the media; the track then lasts 0.
        if (t->_movie_duration < 0) t->_movie_duration = 0;
        if (t->_movie_duration > movie) movie = t->_movie_duration;
        // The presentation starts with the first sample's presentation time,
        // which reordered frames put after its decode time.
        t->_first_cto = 0;
        // Only the first entry of the first chunk counts, and without one the value stays 0. It
        // remains in the track's time scale, because _elst adds it to a media time.
        if (t->chunks && t->chunks->entries.count && t->chunks->entries.items[0].composition_offset > 0) {
            t->_first_cto = t->chunks->entries.items[0].composition_offset;
        }
    }
    gen->duration = _clamp_u32(movie);
}

int32_t _write_all(FILE* file, const uint8_t* data, size_t size, const char* what) {
    // Flushing here makes an error of the buffered data show up in this call, while errno still
    // belongs to it, and not at some later write or close.
    if (fwrite(data, 1, size, file) != size || fflush(file) != 0) {
        return TDU_ERR(tdu_err_from_errno(), "%s", what);
    }
    return 0;
}

} // namespace

// Each row holds the type, the function for the fields and the function that picks the type. The
// position of a row is its identity, not its type: "hdlr" stands at 13, 16 and 40 with different
// fields, and "mp4a" at 32 as the sound description and at 36 inside "wave".
const qtf_atom_def qtf_atom_defs[QTF_ATOM_DEF_COUNT] = {
    {tdu_fourcc("ftyp"), _ftyp, nullptr},
    {tdu_fourcc("moov"), nullptr, nullptr},
    {tdu_fourcc("mvhd"), _mvhd, nullptr},
    {tdu_fourcc("trak"), nullptr, nullptr},
    {tdu_fourcc("tkhd"), _tkhd, nullptr},
    {tdu_fourcc("tapt"), nullptr, nullptr},
    {tdu_fourcc("clef"), nullptr, nullptr},
    {tdu_fourcc("prof"), nullptr, nullptr},
    {tdu_fourcc("enof"), nullptr, nullptr},
    {tdu_fourcc("edts"), nullptr, nullptr},
    {tdu_fourcc("elst"), _elst, nullptr},
    {tdu_fourcc("mdia"), nullptr, nullptr},
    {tdu_fourcc("mdhd"), _mdhd, nullptr},
    {tdu_fourcc("hdlr"), _hdlr_mhlr, nullptr},
    {tdu_fourcc("minf"), nullptr, nullptr},
    {tdu_fourcc("vmhd"), _vmhd, nullptr},
    {tdu_fourcc("hdlr"), _hdlr_dhlr, nullptr},
    {tdu_fourcc("dinf"), nullptr, nullptr},
    {tdu_fourcc("dref"), _dref, nullptr},
    {tdu_fourcc("stbl"), nullptr, nullptr},
    {tdu_fourcc("stsd"), _stsd, nullptr},
    {tdu_fourcc("avc1"), _avc1, nullptr},
    {tdu_fourcc("avcC"), _avcC, nullptr},
    {tdu_fourcc("stts"), _stts, nullptr},
    {tdu_fourcc("ctts"), _ctts, nullptr},
    {tdu_fourcc("cslg"), nullptr, nullptr},
    {tdu_fourcc("stss"), _stss, nullptr},
    {tdu_fourcc("sdtp"), nullptr, nullptr},
    {tdu_fourcc("stsc"), _stsc, nullptr},
    {tdu_fourcc("stsz"), _stsz, nullptr},
    {tdu_fourcc("stco"), _stco, _stco_type},
    {tdu_fourcc("smhd"), _smhd, nullptr},
    {tdu_fourcc("mp4a"), _mp4a, nullptr},
    {tdu_fourcc("chan"), _chan, nullptr},
    {tdu_fourcc("wave"), nullptr, nullptr},
    {tdu_fourcc("frma"), _wave_frma, nullptr},
    {tdu_fourcc("mp4a"), _wave_mp4a, nullptr},
    {tdu_fourcc("esds"), _wave_esds, nullptr},
    {0, _wave_terminator, nullptr},
    {tdu_fourcc("meta"), nullptr, nullptr},
    {tdu_fourcc("hdlr"), _hdlr_mdta, nullptr},
    {tdu_fourcc("keys"), nullptr, nullptr},
    {tdu_fourcc("ilst"), nullptr, nullptr},
};

// The atom and its array of child pointers are one block, with the array right behind the struct,
// so a single free releases both. calloc leaves the children null until the caller fills them in,
// and the track index starts at -1, meaning no track.
qtf_gen_atom* qtf_gen_atom_alloc(int32_t child_count) {
    size_t bytes = sizeof(qtf_gen_atom) + sizeof(qtf_gen_atom*) * size_t(child_count > 0 ? child_count : 0);
    auto* atom = static_cast<qtf_gen_atom*>(calloc(1, bytes));
    if (!atom) TDU_FATAL(TDU_ERR_SYSTEM, "cannot alloc an atom with %d subatoms", child_count);
    atom->child_count = child_count;
    atom->track_index = -1;
    atom->children = reinterpret_cast<qtf_gen_atom**>(atom + 1);
    return atom;
}

// The new atom takes over the children and frees them with itself. Parents and track indexes are
// not set here but by _init_atom_tree, once the tree is complete.
qtf_gen_atom* qtf_gen_atom_new(const qtf_atom_def* def, std::initializer_list<qtf_gen_atom*> children) {
    qtf_gen_atom* atom = qtf_gen_atom_alloc(int32_t(children.size()));
    atom->def = def;
    int32_t i = 0;
    for (qtf_gen_atom* child : children)
        atom->children[i++] = child;
    return atom;
}

// Frees the whole subtree, so an atom may hang under one parent only. Null is accepted, which
// covers an unbuilt "moov" and child slots not yet filled.
void qtf_gen_atom_free(qtf_gen_atom* atom) {
    if (!atom) return;
    for (int32_t i = 0; i < atom->child_count; i++)
        qtf_gen_atom_free(atom->children[i]);
    free(atom);
}

// The children are "mvhd", one "trak" per track in list order, and "meta": with two tracks they
// take the slots 0, 1 and 2, and 3. Only the root of each "trak" gets its index here, so
// _init_atom_tree must run on the result before it is written.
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
    // The generator owns the configuration of each track, which must come from malloc or its kin.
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
    // Taken once, so every "moov" this generator writes carries the same creation and modification
    // time.
    gen->creation_time = uint32_t(int64_t(time(nullptr)) + _MAC_EPOCH_OFFSET);
    gen->ftyp = qtf_gen_atom_new(_def(0));
    _init_atom_tree(gen->ftyp);
    tdu_bw out;
    tdu_bw_init(&out, gen->ftyp_bytes, sizeof gen->ftyp_bytes);
    _atom(gen, gen->ftyp, &out);
    TDU_ASSERT(tdu_bw_ok(&out) && out.pos == sizeof gen->ftyp_bytes);
    return c3_ref<qtf_gen>::adopt(gen);
}

// Tracks must be added before the first qtf_gen_write_moov: a later one would be counted in "mvhd"
// but get no "trak". The result is an element of the track list, not a separate object.
qtf_gen_track* qtf_gen_add_track(qtf_gen* gen, int32_t type) {
    qtf_gen_track* t = _tdu_list_pre_add(&gen->tracks);
    // Gives a track whose configuration is never set a null pointer and a length of 0, which
    // _config and the destructor both handle.
    memset(static_cast<void*>(t), 0, sizeof *t);
    t->type = type;
    t->handler_kind = type == QTF_GEN_TRACK_VIDEO ? 2 : type == QTF_GEN_TRACK_AUDIO ? 1 : 0;
    return t;
}

int32_t qtf_gen_write_ftyp(qtf_gen* gen, FILE* file) {
    return _write_all(file, gen->ftyp_bytes, sizeof gen->ftyp_bytes, "ftyp write error");
}

// chunk_lists holds one list per track, in the order the tracks were added; null writes every
// sample table empty. Can be called again with other lists, reusing the tree and the buffer.
int32_t qtf_gen_write_moov(qtf_gen* gen, FILE* file, const qtf_chunk* const* chunk_lists) {
    if (!gen->moov) {
        gen->moov = qtf_gen_moov_create(gen);
        _init_atom_tree(gen->moov);
    }
    for (int32_t i = 0; i < gen->tracks.count; i++)
        gen->tracks.items[i].chunks = chunk_lists ? chunk_lists[i] : nullptr;
    _update_durations(gen);
    tdu_bw out;
    // Without a buffer the writer only moves its position, which ends up as the size of the whole
    // atom.
    tdu_bw_init(&out, nullptr, 0);
    _atom(gen, gen->moov, &out);
    // The size of an atom is a 32-bit field, and so is the size kept below. The lists are dropped
    // on this way out as well.
    if (out.pos > UINT32_MAX) {
        for (int32_t i = 0; i < gen->tracks.count; i++)
            gen->tracks.items[i].chunks = nullptr;
        return TDU_ERR(TDU_ERR_ILLEGAL_STATE, "%s", "moov of 4 GiB or more");
    }
    uint32_t size = uint32_t(out.pos);
    // The buffer only grows, so a smaller "moov" later on reuses it; moov_size tells how much of
    // it is in use.
    if (size > gen->moov_capacity) {
        auto* bytes = static_cast<uint8_t*>(realloc(gen->moov_bytes, size));
        if (!bytes) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc the moov buffer");
        gen->moov_bytes = bytes;
        gen->moov_capacity = size;
    }
    tdu_bw_init(&out, gen->moov_bytes, size);
    _atom(gen, gen->moov, &out);
    // Fails if the second run wrote another number of bytes than the first one counted, as it
    // would if a field function gave different output between the two.
    TDU_ASSERT(tdu_bw_ok(&out) && out.pos == size);
    gen->moov_size = size;
    // The lists belong to the caller and are needed only while the tables are written, so no
    // pointer to them outlives the call, even when the file write below fails.
    for (int32_t i = 0; i < gen->tracks.count; i++)
        gen->tracks.items[i].chunks = nullptr;
    return _write_all(file, gen->moov_bytes, gen->moov_size, "moov write error");
}
