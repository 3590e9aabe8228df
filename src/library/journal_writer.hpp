// Journal writer: records the course of a production in a "tdjrnl" XML file,
// element by element while it runs: the group it belongs to, the video
// filter trees and audio inputs on air and when they were switched, the
// sources that started live or recorded media, time references and marks.
// The media library reads back the version, the group id and the number of
// live source starts, and makes the journal the leader of its group.
//
// Every text that comes from a caller or a maker (group id, MIDs, titles,
// comments, host and source names, filter names, template ids) is written so
// that the journal stays well-formed whatever bytes it is handed: '&', '<',
// '>' and '"' as entities, tab, line feed and carriage return as character
// references (they read back unchanged), and U+FFFD for each piece that XML
// cannot carry (control characters, bytes that are not UTF-8, surrogates,
// U+FFFE and U+FFFF). Well-formed UTF-8 text reads back unchanged, and a
// text that is not empty never becomes empty.
//
// The file is flushed after every switch and at the close; write errors on an
// open journal are ignored. Not synchronised: the owner serialises calls.
#pragma once

#include "foundation/tdu_list.hpp"

#include <cstdint>
#include <cstdio>

// The maker kind of an input maker (its node carries an input channel).
inline constexpr int32_t JW_MAKER_KIND_INPUT = 4;
// Deeper levels of a filter tree are indented like this one.
inline constexpr int32_t JW_MAX_INDENT = 128;

// A node of a filter-maker tree as the writer reads it: the maker, its
// property bundle and its input nodes. The video mixer implements it over its
// makers; the writer only reads it during the call it is passed to.
class jw_node {
  public:
    virtual ~jw_node() = default;

    // ---- the maker
    virtual int32_t maker_kind() const = 0;
    virtual const char* maker_name() const = 0;
    // The input channel index; asked only of input makers.
    virtual int32_t input_channel() const = 0;
    virtual const char* template_id() const = 0;
    // True when the maker has a template id and at least one template line.
    virtual bool has_template() const = 0;
    // indent + "<template id=\"ID\">", every template line one tab deeper,
    // indent + "</template>", one line each; nothing without a template.
    virtual void write_template(FILE* file, const char* indent) const = 0;

    // ---- the property bundle
    // True when some property stored as XML or as a blob differs from its
    // default.
    virtual bool has_non_default_values() const = 0;
    // One complete "props" element at indent, every line ending in '\n'.
    virtual void write_props_to_xml(FILE* file, const char* indent) const = 0;

    // ---- the inputs, in order
    virtual int32_t input_count() const = 0;
    virtual const jw_node* input_at(int32_t index) const = 0;
};

// One audio input of the list passed to jw_first and jw_switch (owned by the
// caller).
struct jw_audio_input {
    int32_t channel = 0;
    float gain = 0;    // NaN: none
    int32_t mute = -1; // -1 none, 0 false, any other value true
    const jw_audio_input* next = nullptr;
};

// The span of a mark, in the caller's time base.
struct jw_span {
    int64_t from = 0;
    int64_t to = 0;
};

struct journal_writer {
    FILE* _file = nullptr;         // the open journal, or none
    tdu_list<char*> _template_ids; // owned copies of the ids written in full
};

// A new writer (none when memory is short) / an embedded one made ready:
// no file, no template ids.
journal_writer* jw_create();
void jw_init(journal_writer* me);
// Frees a writer made by jw_create; it must be closed.
void jw_destroy(journal_writer* me);

// Creates (truncating) the journal at path and writes its head. Returns 0, or
// the reported system error ("cannot create file '...'") with the writer left
// closed. The writer must not be open.
int32_t jw_open(journal_writer* me, const char* path, const char* gid, int64_t refts);
// Writes the tail, closes the file and forgets the template ids.
void jw_close(journal_writer* me, int64_t refts);

// Every operation below does nothing while the writer is not open.
void jw_tref_begin(journal_writer* me, int64_t refts);
void jw_m2ref(journal_writer* me, int32_t angle, int32_t value);
void jw_tref_end(journal_writer* me);
void jw_first(journal_writer* me, const jw_node* tree, const jw_audio_input* audio);
// The transition tree is written only with a dest tree.
void jw_switch(journal_writer* me, int64_t refts, const jw_node* dest, const jw_node* tran,
               const jw_audio_input* audio);
void jw_mstart_live(journal_writer* me, int32_t angle, const char* hostname, const char* srcname,
                    const char* mid, int64_t mts, bool audio, bool video, bool audioref);
// A recorded start on this machine: the host name is this machine's, and
// "its" carries mts.
void jw_mstart_recorded(journal_writer* me, int32_t channel, const char* mid, int64_t mts, int64_t refts,
                        bool audio, bool video);
void jw_mark(journal_writer* me, int64_t refts, const char* title, const char* comment, const jw_span* span);
