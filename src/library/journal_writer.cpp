#include "library/journal_writer.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_enc.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_str.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

// The characters that would end an attribute or start markup.
constexpr const char* kMarkup = "&<>\"";
// Host and source names of a source start are cut to this many bytes.
constexpr int32_t kNameMax = 255;

struct free_deleter {
    void operator()(char* p) const { free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

heap_text _esc(const char* text) {
    return heap_text(tdu_xml_enc_a(text, kMarkup));
}

// Escapes text into dst (kNameMax bytes at the most). The cut falls between
// whole entities and, when it falls inside a UTF-8 sequence, before that
// sequence, so the name stays well-formed text.
void _esc_name(const char* text, char (&dst)[kNameMax + 1]) {
    if (!text) text = "";
    int32_t used = tdu_xml_enc(text, kMarkup, dst, sizeof dst);
    if ((static_cast<unsigned char>(text[used]) & 0xC0) != 0x80) return;
    size_t n = strlen(dst);
    while (n > 0 && (static_cast<unsigned char>(dst[n - 1]) & 0xC0) == 0x80)
        n--;
    if (n > 0 && static_cast<unsigned char>(dst[n - 1]) >= 0xC0) n--;
    dst[n] = 0;
}

// d tabs, at most JW_MAX_INDENT.
const char* _indent(int32_t d) {
    static const char tabs[JW_MAX_INDENT + 1] = {
#define _JW_T8 '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'
#define _JW_T32 _JW_T8, _JW_T8, _JW_T8, _JW_T8
        _JW_T32, _JW_T32, _JW_T32, _JW_T32, 0,
#undef _JW_T32
#undef _JW_T8
    };
    if (d < 0) d = 0;
    if (d > JW_MAX_INDENT) d = JW_MAX_INDENT;
    return tabs + (JW_MAX_INDENT - d);
}

bool _has_template_id(const journal_writer* me, const char* id) {
    for (int32_t i = 0; i < me->_template_ids.count; i++)
        if (strcmp(me->_template_ids.items[i], id) == 0) return true;
    return false;
}

void _free_template_ids(journal_writer* me) {
    for (int32_t i = 0; i < me->_template_ids.count; i++)
        free(me->_template_ids.items[i]);
    _tdu_list_resize(&me->_template_ids, 0);
}

void _jw_write_filter(journal_writer* me, const jw_node* node, int32_t d) {
    FILE* f = me->_file;
    fprintf(f, "%s<flt name=\"%s\"", _indent(d), _esc(node->maker_name()).get());
    if (node->maker_kind() == JW_MAKER_KIND_INPUT) fprintf(f, " channel=\"%d\"", node->input_channel());
    bool props = node->has_non_default_values();
    bool tpl = node->has_template();
    int32_t inputs = node->input_count();
    if (!props && !tpl && inputs <= 0) {
        fputs("/>\n", f);
        return;
    }
    fputs(">\n", f);
    if (inputs > 0) {
        fprintf(f, "%s<inputs>\n", _indent(d + 1));
        for (int32_t i = 0; i < inputs; i++)
            if (const jw_node* in = node->input_at(i)) _jw_write_filter(me, in, d + 2);
        fprintf(f, "%s</inputs>\n", _indent(d + 1));
    }
    if (tpl) {
        const char* id = node->template_id();
        if (!id) id = "";
        if (_has_template_id(me, id)) {
            fprintf(f, "%s<template ref=\"%s\"/>\n", _indent(d + 1), _esc(id).get());
        } else {
            node->write_template(f, _indent(d + 1));
            char* copy = strdup(id);
            if (!copy) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "malloc error");
            *_tdu_list_pre_add(&me->_template_ids) = copy;
        }
    }
    if (props) node->write_props_to_xml(f, _indent(d + 1));
    fprintf(f, "%s</flt>\n", _indent(d));
}

void _jw_write_audio_inputs(journal_writer* me, const jw_audio_input* in) {
    for (; in; in = in->next) {
        char line[1024] = "";
        tdu_str_catf(line, sizeof line, "%s<input channel=\"%d\"", _indent(2), in->channel);
        if (!std::isnan(in->gain))
            tdu_str_catf(line, sizeof line, " gain=\"%g\"", static_cast<double>(in->gain));
        if (in->mute != -1) tdu_str_catf(line, sizeof line, " mute=\"%s\"", in->mute ? "true" : "false");
        tdu_str_catf(line, sizeof line, "/>");
        fprintf(me->_file, "%s\n", line);
    }
}

void _jw_write_audio(journal_writer* me, const jw_audio_input* audio) {
    if (!audio) return;
    fputs("\t<audio>\n", me->_file);
    _jw_write_audio_inputs(me, audio);
    fputs("\t</audio>\n", me->_file);
}

void _flags(char (&text)[kNameMax + 1], bool audio, bool video, bool audioref) {
    text[0] = 0;
    tdu_str_catf(text, sizeof text, " audio=\"%s\"", audio ? "yes" : "no");
    tdu_str_catf(text, sizeof text, " video=\"%s\"", video ? "yes" : "no");
    if (audioref) tdu_str_catf(text, sizeof text, " audioref=\"yes\"");
}

} // namespace

journal_writer* jw_create() {
    auto* me = new (std::nothrow) journal_writer;
    if (me) jw_init(me);
    return me;
}

void jw_init(journal_writer* me) {
    me->_file = nullptr;
    me->_template_ids = {};
}

void jw_destroy(journal_writer* me) {
    if (!me) return;
    TDU_ASSERT(!me->_file);
    TDU_ASSERT(!me->_template_ids.count);
    _tdu_list_resize(&me->_template_ids, 0);
    delete me;
}

int32_t jw_open(journal_writer* me, const char* path, const char* gid, int64_t refts) {
    TDU_ASSERT(!me->_file);
    FILE* f = fopen(path, "we");
    if (!f) return TDU_ERR(tdu_err_from_errno(), "cannot create file '%s'", path);
    me->_file = f;
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n", f);
    fputs("<tdjrnl version=\"2.0\">\n", f);
    fputs("<meta>\n", f);
    fprintf(f, "\t<ctime format=\"unix\" value=\"%lld\"/>\n", static_cast<long long>(time(nullptr)));
    fprintf(f, "\t<gid value=\"%s\"/>\n", _esc(gid).get());
    fputs("</meta>\n", f);
    fprintf(f, "<refstart refts=\"%lld\"/>\n", static_cast<long long>(refts));
    return 0;
}

void jw_close(journal_writer* me, int64_t refts) {
    if (!me->_file) return;
    fprintf(me->_file, "<refstop refts=\"%lld\"/>\n", static_cast<long long>(refts));
    fputs("</tdjrnl>\n", me->_file);
    fclose(me->_file);
    me->_file = nullptr;
    _free_template_ids(me);
}

void jw_tref_begin(journal_writer* me, int64_t refts) {
    if (!me->_file) return;
    fprintf(me->_file, "<tref refts=\"%lld\">\n", static_cast<long long>(refts));
}

void jw_m2ref(journal_writer* me, int32_t angle, int32_t value) {
    if (!me->_file) return;
    fprintf(me->_file, "\t<m2ref angle=\"%d\" format=\"i32\" value=\"%d\"/>\n", angle, value);
}

void jw_tref_end(journal_writer* me) {
    if (!me->_file) return;
    fputs("</tref>\n", me->_file);
}

void jw_first(journal_writer* me, const jw_node* tree, const jw_audio_input* audio) {
    if (!me->_file) return;
    fputs("<first>\n", me->_file);
    if (tree) {
        fputs("\t<video>\n", me->_file);
        _jw_write_filter(me, tree, 2);
        fputs("\t</video>\n", me->_file);
    }
    _jw_write_audio(me, audio);
    fputs("</first>\n", me->_file);
}

void jw_switch(journal_writer* me, int64_t refts, const jw_node* dest, const jw_node* tran,
               const jw_audio_input* audio) {
    if (!me->_file) return;
    fprintf(me->_file, "<switch refts=\"%lld\">\n", static_cast<long long>(refts));
    if (dest) {
        fputs("\t<video>\n", me->_file);
        fputs("\t\t<dest>\n", me->_file);
        _jw_write_filter(me, dest, 3);
        fputs("\t\t</dest>\n", me->_file);
        if (tran) {
            fputs("\t\t<tran>\n", me->_file);
            _jw_write_filter(me, tran, 3);
            fputs("\t\t</tran>\n", me->_file);
        }
        fputs("\t</video>\n", me->_file);
    }
    _jw_write_audio(me, audio);
    fputs("</switch>\n", me->_file);
    fflush(me->_file);
}

void jw_mstart_live(journal_writer* me, int32_t angle, const char* hostname, const char* srcname,
                    const char* mid, int64_t mts, bool audio, bool video, bool audioref) {
    if (!me->_file) return;
    char host[kNameMax + 1];
    char src[kNameMax + 1];
    char flags[kNameMax + 1];
    _esc_name(hostname, host);
    _esc_name(srcname, src);
    _flags(flags, audio, video, audioref);
    fprintf(me->_file,
            "<mstart angle=\"%d\" hostname=\"%s\" srcname=\"%s\" mid=\"%s\" mts=\"%lld\" live=\"yes\"%s/>\n",
            angle, host, src, _esc(mid).get(), static_cast<long long>(mts), flags);
}

void jw_mstart_recorded(journal_writer* me, int32_t channel, const char* mid, int64_t mts, int64_t refts,
                        bool audio, bool video) {
    if (!me->_file) return;
    char host[kNameMax + 1];
    char flags[kNameMax + 1];
    _esc_name(tdu_host_name(), host);
    _flags(flags, audio, video, false);
    fprintf(me->_file,
            "<mstart channel=\"%d\" hostname=\"%s\" mid=\"%s\" its=\"%lld\" mts=\"%lld\" refts=\"%lld\" "
            "live=\"no\"%s/>\n",
            channel, host, _esc(mid).get(), static_cast<long long>(mts), static_cast<long long>(mts),
            static_cast<long long>(refts), flags);
}

void jw_mark(journal_writer* me, int64_t refts, const char* title, const char* comment, const jw_span* span) {
    if (!me->_file) return;
    fprintf(me->_file, "<mark refts=\"%lld\">\n", static_cast<long long>(refts));
    if (title) fprintf(me->_file, "\t<title>%s</title>\n", _esc(title).get());
    if (comment) fprintf(me->_file, "\t<comment>%s</comment>\n", _esc(comment).get());
    if (span)
        fprintf(me->_file, "\t<span from=\"%lld\" to=\"%lld\"/>\n", static_cast<long long>(span->from),
                static_cast<long long>(span->to));
    fputs("</mark>\n", me->_file);
}
