/*
 * Moves a libxml2 reader forward and tells where an element ends by comparing node depths with the
 * depth of its start. The text, blank and element helpers all advance through tdu_libxml2_read, so
 * they share its retry and pass its end-of-input and error results on. Collected text grows in a
 * heap buffer that passes to the caller on success.
 */
#include "foundation/tdu_libxml2.hpp"

#include "foundation/tdu_err.hpp"

#include <libxml/globals.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int _TYPE_TEXT = XML_READER_TYPE_TEXT;
constexpr int _TYPE_CDATA = XML_READER_TYPE_CDATA;
constexpr int _TYPE_COMMENT = XML_READER_TYPE_COMMENT;
constexpr int _TYPE_WHITESPACE = XML_READER_TYPE_WHITESPACE;
constexpr int _TYPE_END_ELEMENT = XML_READER_TYPE_END_ELEMENT;

// A growing heap text; allocation failures are fatal.
struct _text {
    // There is no destructor: each way out of the using function must free buf or hand it over.
    char* buf;
    size_t len;

    // Allocated even when empty, so an element without text yields "" and not NULL.
    _text() : buf(static_cast<char*>(malloc(1))), len(0) {
        if (!buf) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
        buf[0] = 0;
    }
    void append(const char* s) {
        size_t n = strlen(s);
        if (!n) return;
        char* b = static_cast<char*>(realloc(buf, len + n + 1));
        if (!b) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "out of memory");
        // The extra byte copies the terminator too.
        memcpy(b + len, s, n + 1);
        buf = b;
        len += n;
    }
};

void _ignore(void*, const char*, ...) {}

} // namespace

// The current handler is saved before the body replaces it. Scopes must end in reverse order, on
// the thread that made them.
tdu_libxml2_quiet_scope::tdu_libxml2_quiet_scope() : _fn(xmlGenericError), _ctx(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, _ignore);
}

tdu_libxml2_quiet_scope::~tdu_libxml2_quiet_scope() {
    xmlSetGenericErrorFunc(_ctx, _fn);
}

int tdu_libxml2_read(xmlTextReaderPtr reader) {
    if (!reader) return -1;
    // A failed read normally puts the reader into its error state, which ends
    // the retries; the bound keeps a reader that fails without entering it
    // from spinning here.
    int r = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Taken before the read, because the read itself may change the state.
        int state = xmlTextReaderReadState(reader);
        r = xmlTextReaderRead(reader);
        if (r != -1 || state == XML_TEXTREADER_MODE_ERROR) break;
    }
    return r;
}

int tdu_libxml2_read_element_text(xmlTextReaderPtr reader, char** text) {
    *text = nullptr;
    _text t;
    // An empty element has no end node; reading on would run into what follows it.
    if (xmlTextReaderIsEmptyElement(reader) == 1) {
        *text = t.buf;
        return 1;
    }
    xmlChar* name = xmlTextReaderName(reader);
    if (!name) {
        free(t.buf);
        return -1;
    }
    // In <a>x<b>y</b>z</a>, nodes deeper than a add "xyz"; the first node back at a's depth must
    // be its end tag.
    int depth = xmlTextReaderDepth(reader);
    int result;
    for (;;) {
        result = tdu_libxml2_read(reader);
        if (result != 1) break;
        int type = xmlTextReaderNodeType(reader);
        int d = xmlTextReaderDepth(reader);
        if (d > depth) {
            if (type == _TYPE_TEXT || type == _TYPE_CDATA) {
                const xmlChar* v = xmlTextReaderConstValue(reader);
                if (v) t.append(reinterpret_cast<const char*>(v));
            }
            continue;
        }
        const xmlChar* n = xmlTextReaderConstName(reader);
        if (type == _TYPE_END_ELEMENT && n && xmlStrEqual(n, name)) break;
        result = -1; // another node at the element's level or above
        break;
    }
    xmlFree(name);
    if (result == -1) {
        free(t.buf);
        return -1;
    }
    *text = t.buf;
    return result;
}

int tdu_libxml2_skip_blank(xmlTextReaderPtr reader) {
    // The current node is tested before any read, so a reader already on other content does not
    // move.
    for (;;) {
        int type = xmlTextReaderNodeType(reader);
        if (type != _TYPE_WHITESPACE && type != _TYPE_COMMENT) return 1;
        int r = tdu_libxml2_read(reader);
        if (r != 1) return r;
    }
}

int tdu_libxml2_skip_element(xmlTextReaderPtr reader) {
    int empty = xmlTextReaderIsEmptyElement(reader);
    if (empty == 1) return empty;
    if (xmlTextReaderNodeType(reader) == _TYPE_END_ELEMENT) return 1;
    int depth = xmlTextReaderDepth(reader);
    for (;;) {
        int r = tdu_libxml2_read(reader);
        if (r != 1) return r;
        // Nested elements end at a greater depth, so no name has to be compared, even when an
        // inner element has the same name.
        if (xmlTextReaderDepth(reader) == depth && xmlTextReaderNodeType(reader) == _TYPE_END_ELEMENT)
            return 1;
    }
}
