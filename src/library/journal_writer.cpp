#include "library/journal_writer.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_str.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

namespace {

// Host and source names of a source start are cut to this many bytes.
constexpr size_t kNameMax = 255;

// U+FFFD, written for whatever XML cannot carry.
constexpr char kReplacement[] = "\xef\xbf\xbd";

// The length of the UTF-8 character at s (1 to 4 bytes) with its code point
// in *cp; for a sequence that is not well-formed UTF-8 (a stray or cut
// sequence, an overlong form, a surrogate, a code point past U+10FFFF, 0xF5
// to 0xFF), the length of its longest well-formed start (at least 1) with
// *cp = -1, so that each such piece becomes one replacement character.
size_t _utf8_next(const unsigned char* s, int32_t* cp) {
    unsigned c = s[0];
    if (c < 0x80) {
        *cp = static_cast<int32_t>(c);
        return 1;
    }
    size_t more;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        if (c == 0xE0) lo = 0xA0; // overlong
        if (c == 0xED) hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        if (c == 0xF0) lo = 0x90; // overlong
        if (c == 0xF4) hi = 0x8F; // past U+10FFFF
    } else {
        *cp = -1;
        return 1;
    }
    auto v = static_cast<int32_t>(c & (0x3F >> more));
    for (size_t i = 1; i <= more; i++) {
        unsigned b = s[i]; // the terminating NUL is never in range
        if (b < lo || b > hi) {
            *cp = -1;
            return i;
        }
        v = (v << 6) | static_cast<int32_t>(b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    *cp = v;
    return more + 1;
}

// The characters XML 1.0 admits (surrogates never come out of _utf8_next).
bool _xml_char(int32_t cp) {
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp != 0xFFFE && cp != 0xFFFF;
}

// What one character of a text becomes in the journal: an entity for the
// characters that would end an attribute or start markup, a character
// reference for the white space that a reader would otherwise fold into a
// space or a line feed, U+FFFD for what XML cannot carry, else its bytes.
std::string_view _xml_unit(const unsigned char* s, size_t* used) {
    int32_t cp;
    *used = _utf8_next(s, &cp);
    switch (cp) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    default:
        break;
    }
    if (cp < 0 || !_xml_char(cp)) return kReplacement;
    return {reinterpret_cast<const char*>(s), *used};
}

// text (none reads as empty) as XML character data that any XML reader
// accepts, fit for element content and double-quoted attributes. A text
// that is not empty never comes out empty. With a limit, the text is cut
// before the first whole character or entity that would pass it.
std::string _xml_text(const char* text, size_t limit = SIZE_MAX) {
    std::string out;
    if (!text) return out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        size_t used;
        std::string_view unit = _xml_unit(s, &used);
        if (unit.size() > limit - out.size()) break;
        out += unit;
        s += used;
    }
    return out;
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
    fprintf(f, "%s<flt name=\"%s\"", _indent(d), _xml_text(node->maker_name()).c_str());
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
            fprintf(f, "%s<template ref=\"%s\"/>\n", _indent(d + 1), _xml_text(id).c_str());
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
    fprintf(f, "\t<gid value=\"%s\"/>\n", _xml_text(gid).c_str());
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
    std::string host = _xml_text(hostname, kNameMax);
    std::string src = _xml_text(srcname, kNameMax);
    char flags[kNameMax + 1];
    _flags(flags, audio, video, audioref);
    fprintf(me->_file,
            "<mstart angle=\"%d\" hostname=\"%s\" srcname=\"%s\" mid=\"%s\" mts=\"%lld\" live=\"yes\"%s/>\n",
            angle, host.c_str(), src.c_str(), _xml_text(mid).c_str(), static_cast<long long>(mts), flags);
}

void jw_mstart_recorded(journal_writer* me, int32_t channel, const char* mid, int64_t mts, int64_t refts,
                        bool audio, bool video) {
    if (!me->_file) return;
    std::string host = _xml_text(tdu_host_name(), kNameMax);
    char flags[kNameMax + 1];
    _flags(flags, audio, video, false);
    fprintf(me->_file,
            "<mstart channel=\"%d\" hostname=\"%s\" mid=\"%s\" its=\"%lld\" mts=\"%lld\" refts=\"%lld\" "
            "live=\"no\"%s/>\n",
            channel, host.c_str(), _xml_text(mid).c_str(), static_cast<long long>(mts),
            static_cast<long long>(mts), static_cast<long long>(refts), flags);
}

void jw_mark(journal_writer* me, int64_t refts, const char* title, const char* comment, const jw_span* span) {
    if (!me->_file) return;
    fprintf(me->_file, "<mark refts=\"%lld\">\n", static_cast<long long>(refts));
    if (title) fprintf(me->_file, "\t<title>%s</title>\n", _xml_text(title).c_str());
    if (comment) fprintf(me->_file, "\t<comment>%s</comment>\n", _xml_text(comment).c_str());
    if (span)
        fprintf(me->_file, "\t<span from=\"%lld\" to=\"%lld\"/>\n", static_cast<long long>(span->from),
                static_cast<long long>(span->to));
    fputs("</mark>\n", me->_file);
}
