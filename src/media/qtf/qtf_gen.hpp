// The QuickTime atom generator: the 20-byte "ftyp" that starts every movie
// the system writes and the "moov" written after the media data, one track
// per recording input.
//
// The atoms are known through a constant table of definitions. A moov is a
// tree of nodes built from that table once; each write runs the tree once
// counting (its size for the chunk lists it is given) and once writing into
// one buffer that is kept between writes, and writes that buffer with one
// write. Every value in the atoms is big-endian.
//
// A generator is used from one queue at a time (its destination's).
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_list.hpp"
#include "media/qtf/qtf_chunk.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

struct qtf_gen;
struct qtf_gen_atom;

extern const c3_class qtf_gen_class;

// One constant record per atom kind. The generator writes the atom's size
// and type; `fields` writes what follows them (NULL: the children, in order).
// `type`, where set, names the atom by its content instead of `fourcc`.
struct qtf_atom_def {
    uint32_t fourcc;
    void (*fields)(qtf_gen* gen, const qtf_gen_atom* atom, tdu_bw* out);
    uint32_t (*type)(qtf_gen* gen, const qtf_gen_atom* atom);
};

inline constexpr int QTF_ATOM_DEF_COUNT = 43;
extern const qtf_atom_def qtf_atom_defs[QTF_ATOM_DEF_COUNT];

// A node of an atom tree, allocated with room for its children.
struct qtf_gen_atom {
    int32_t track_index; // -1 above the tracks
    int32_t child_count;
    qtf_gen_atom* parent;
    const qtf_atom_def* def;
    qtf_gen_atom** children; // child_count nodes in atom order (stored after the node)
};

inline constexpr int32_t QTF_GEN_TRACK_VIDEO = 1;
inline constexpr int32_t QTF_GEN_TRACK_AUDIO = 2;

struct qtf_gen_track {
    int32_t handler_kind;  // 2 video, 1 sound, 0 other
    int32_t type;          // QTF_GEN_TRACK_*
    int32_t time_scale;    // media time scale
    uint32_t duration;     // media duration, media time scale
    int32_t start_offset;  // media time scale: how much later than the movie start the first sample shows
    int32_t width, height; // video
    int32_t channel_count; // audio
    int32_t sample_rate;   // audio
    uint8_t* config;       // owned copy: the avcC record (video) or the ES descriptor (audio)
    int32_t config_length;
    const qtf_chunk* chunks; // borrowed for one moov write, else NULL
    // Derived at each moov write, in the movie time scale.
    int64_t _delay;          // the start offset converted; above 0: an empty edit first
    int64_t _movie_duration; // the track's whole duration (delay and media)
    int32_t _first_cto;      // media time scale: the first sample's composition offset
};

struct qtf_gen : c3_obj {
    uint32_t creation_time = 0; // seconds since 1904-01-01 00:00 UTC
    uint32_t qtf_gen_time_scale = 600;
    uint32_t duration = 1000; // movie time scale; follows the tracks from the first moov write on
    tdu_list<qtf_gen_track> tracks;
    qtf_gen_atom* ftyp = nullptr;
    uint8_t ftyp_bytes[20] = {};
    qtf_gen_atom* moov = nullptr; // built at the first moov write
    uint8_t* moov_bytes = nullptr;
    uint32_t moov_size = 0;
    uint32_t moov_capacity = 0;

    qtf_gen() { clazz = &qtf_gen_class; }
    ~qtf_gen() override;
};

c3_ref<qtf_gen> qtf_gen_create();
// Appends a zeroed track record of the given type and returns it for the
// caller to fill (valid until the next add).
qtf_gen_track* qtf_gen_add_track(qtf_gen* gen, int32_t type);
// 0, or the mapped errno ("ftyp write error").
int32_t qtf_gen_write_ftyp(qtf_gen* gen, FILE* file);
// chunk_lists: one list per track, in track order (NULL for an empty track).
// The tracks' media durations are set by the caller. 0 or the mapped errno of
// the failed write (the buffer is written and flushed).
int32_t qtf_gen_write_moov(qtf_gen* gen, FILE* file, const qtf_chunk* const* chunk_lists);

// Tree building.
qtf_gen_atom* qtf_gen_atom_alloc(int32_t child_count);
// A node of def over the given child nodes, in order.
qtf_gen_atom* qtf_gen_atom_new(const qtf_atom_def* def, std::initializer_list<qtf_gen_atom*> children = {});
void qtf_gen_atom_free(qtf_gen_atom* atom);
qtf_gen_atom* qtf_gen_moov_create(qtf_gen* gen);
