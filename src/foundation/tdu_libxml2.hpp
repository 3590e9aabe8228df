// Helpers over libxml2's pull reader (xmlTextReader) shared by the XML
// readers: options and a scope that keep the parser's own messages off
// standard error, a read that retries once, the text of the current
// element, skipping blank nodes and skipping a whole element.
//
// Results follow the reader's convention: 1 positioned on a node, 0 end of
// input, -1 error. Node types are libxml2's xmlReaderTypes.
#pragma once

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

// Options of a reader over outside input: the parser's own messages (several
// lines on standard error per fault, at any rate) stay off; the caller logs
// one line when it refuses what it read.
inline constexpr int TDU_LIBXML2_QUIET = XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 reports some faults of outside input without a parser context
// (bytes not valid in the document's declared encoding, and the I/O error
// that follows), through its generic handler, which the options above do
// not reach and which prints on standard error. While an instance lives,
// those go nowhere on the calling thread; the handler that was set comes
// back at its end.
class tdu_libxml2_quiet_scope {
  public:
    tdu_libxml2_quiet_scope();
    ~tdu_libxml2_quiet_scope();
    tdu_libxml2_quiet_scope(const tdu_libxml2_quiet_scope&) = delete;
    tdu_libxml2_quiet_scope& operator=(const tdu_libxml2_quiet_scope&) = delete;

  private:
    xmlGenericErrorFunc _fn;
    void* _ctx;
};

// xmlTextReaderRead; a read that fails while the reader was not yet in its
// error state is tried once more.
int tdu_libxml2_read(xmlTextReaderPtr reader);

// The reader stands on an element's start. *text receives a new heap string
// (free) with the text and CDATA content below the element, at any depth, in
// document order; blank text nodes (white space, significant or not) and
// comments add nothing.
// 1: complete, the reader stands on the element's end (an empty element gives
//    "" without moving the reader);
// 0: the input ended inside the element, *text holds what was read;
// -1: broken structure or reader error, *text is NULL.
int tdu_libxml2_read_element_text(xmlTextReaderPtr reader, char** text);

// Reads on while the current node is white space (13) or a comment. Blank
// text between tags usually comes from the reader as significant white space
// (14), which stays.
int tdu_libxml2_skip_blank(xmlTextReaderPtr reader);

// From an element's start, reads to its end node; nothing to do on an empty
// element or an end node.
int tdu_libxml2_skip_element(xmlTextReaderPtr reader);

// Walks the direct children of the element the reader stands on. For each
// child element `child` is called with the reader on its start and must
// leave it on the child's end (or on the child itself when it is empty); it
// returns a reader result, and anything but 1 ends the walk with it. Other
// nodes between the children are passed over. 1 once the parent's end is
// reached (at once for an empty parent).
template <class F> int tdu_libxml2_each_child(xmlTextReaderPtr reader, F child) {
    if (xmlTextReaderIsEmptyElement(reader)) return 1;
    const int depth = xmlTextReaderDepth(reader);
    for (;;) {
        const int r = tdu_libxml2_read(reader);
        if (r != 1) return r;
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(reader) == depth) return 1;
        if (type != XML_READER_TYPE_ELEMENT) continue;
        const int c = child();
        if (c != 1) return c;
    }
}
