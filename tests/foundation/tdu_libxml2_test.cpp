#include "foundation/tdu_libxml2.hpp"

#include "support/shell_quote.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// A document in a temporary file, which xmllint must accept (or refuse).
class xml_file {
  public:
    explicit xml_file(const std::string& text) {
        int fd = make_temp_file("tdu_libxml2_", &path_);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~xml_file() { unlink(path_.c_str()); }
    bool xmllint_accepts() const {
        std::string cmd = "xmllint --noout " + shell_quote(path_) + " 2>/dev/null";
        return system(cmd.c_str()) == 0;
    }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

struct reader_deleter {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using reader_ptr = std::unique_ptr<xmlTextReader, reader_deleter>;

reader_ptr open_reader(const xml_file& f) {
    reader_ptr r(xmlReaderForFile(f.path(), nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    EXPECT_TRUE(r);
    return r;
}

// Reads until the start of the element called name.
void move_to(xmlTextReaderPtr r, const char* name) {
    while (tdu_libxml2_read(r) == 1) {
        if (xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT &&
            xmlStrEqual(xmlTextReaderConstName(r), reinterpret_cast<const xmlChar*>(name)))
            return;
    }
    ADD_FAILURE() << "no element " << name;
}

// A document that xmllint accepts, read up to the start of an element.
class reader_at {
  public:
    reader_at(const char* doc, const char* element) : file_(doc) {
        EXPECT_TRUE(file_.xmllint_accepts());
        reader_ = open_reader(file_);
        move_to(reader_.get(), element);
    }
    xmlTextReaderPtr get() const { return reader_.get(); }

  private:
    xml_file file_;
    reader_ptr reader_;
};

std::string where(xmlTextReaderPtr r) {
    const xmlChar* n = xmlTextReaderConstName(r);
    return std::to_string(xmlTextReaderNodeType(r)) + ":" + (n ? reinterpret_cast<const char*>(n) : "");
}

TEST(tdu_libxml2, ReadElementText) {
    struct row {
        const char* doc;
        const char* element;
        int result;
        const char* text;  // NULL: no text
        std::string after; // node type and name where the reader stands
    };
    const row rows[] = {
        {"<r><a>x<b>y</b>z</a></r>", "a", 1, "xyz", "15:a"},
        {"<r><a/><c/></r>", "a", 1, "", "1:a"},
        {"<r><a></a></r>", "a", 1, "", "15:a"},
        {"<r><a>  <!-- note --> t &amp; u <b><c>deep</c></b>\n</a></r>", "a", 1, " t & u deep", "15:a"},
        {"<r><a> <b> </b> </a></r>", "a", 1, "", "15:a"}, // blank text is white space, not text
        {"<r><a><![CDATA[1 < 2]]></a></r>", "a", 1, "1 < 2", "15:a"},
        {"<r><a>caf\xc3\xa9</a></r>", "a", 1, "caf\xc3\xa9", "15:a"},
        {"<r><a><a>in</a>out</a></r>", "a", 1, "inout", "15:a"},
        {"<r><x:a xmlns:x='urn:t'>v</x:a></r>", "x:a", 1, "v", "15:x:a"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.doc);
        reader_at rd(r.doc, r.element);
        char* text = reinterpret_cast<char*>(1);
        EXPECT_EQ(tdu_libxml2_read_element_text(rd.get(), &text), r.result);
        if (r.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, r.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        free(text);
        EXPECT_EQ(where(rd.get()), r.after);
    }
}

// A document that ends inside the element: the reader reports an error,
// gets its one more try and then walks what it has built of the tree, so
// the element ends with the text parsed so far; the error comes back at the
// next read.
TEST(tdu_libxml2, ReadElementTextOfTruncatedDocument) {
    xml_file f("<r><a>x<b>y</b>z");
    ASSERT_FALSE(f.xmllint_accepts());
    reader_ptr rd = open_reader(f);
    move_to(rd.get(), "a");
    char* text = nullptr;
    EXPECT_EQ(tdu_libxml2_read_element_text(rd.get(), &text), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "xy");
    free(text);
    int r;
    while ((r = tdu_libxml2_read(rd.get())) == 1) {
    }
    EXPECT_EQ(r, -1);
}

TEST(tdu_libxml2, SkipElement) {
    struct row {
        const char* doc;
        const char* element;
        std::string after;
        const char* next; // the node after the skipped element
    };
    const row rows[] = {
        {"<r><a><b><a/></b><c>t</c></a><d/></r>", "a", "15:a", "1:d"},
        {"<r><a/><d/></r>", "a", "1:a", "1:d"},
        {"<r><a>text</a><d/></r>", "a", "15:a", "1:d"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.doc);
        reader_at rd(r.doc, r.element);
        EXPECT_EQ(tdu_libxml2_skip_element(rd.get()), 1);
        EXPECT_EQ(where(rd.get()), r.after);
        EXPECT_EQ(tdu_libxml2_skip_element(rd.get()), 1); // on the end (or empty) node: stays
        EXPECT_EQ(where(rd.get()), r.after);
        ASSERT_EQ(tdu_libxml2_read(rd.get()), 1);
        EXPECT_EQ(where(rd.get()), r.next);
    }
}

// The walk calls back once per direct child element, in order, passes over
// text, comments and grandchildren (the callback skips those), stops at the
// first result that is not 1, and otherwise ends on the parent's end node.
TEST(tdu_libxml2, EachChild) {
    struct row {
        const char* doc;
        const char* stop_at; // the child whose callback returns -1, or NULL
        int result;
        const char* visited;
        const char* after;
    };
    const row rows[] = {
        {"<r><p/><d/></r>", nullptr, 1, "", "1:p"},
        {"<r><p></p><d/></r>", nullptr, 1, "", "15:p"},
        {"<r><p>t<a/> <!-- c --><b><a/>u</b><p/></p><d/></r>", nullptr, 1, "a,b,p,", "15:p"},
        {"<r><p><a/><b><c/></b><e/></p></r>", "b", -1, "a,b,", "15:b"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.doc);
        reader_at rd(r.doc, "p");
        std::string visited;
        const int result = tdu_libxml2_each_child(rd.get(), [&]() -> int {
            const char* name = reinterpret_cast<const char*>(xmlTextReaderConstName(rd.get()));
            visited += std::string(name) + ",";
            const int skip = tdu_libxml2_skip_element(rd.get());
            return r.stop_at != nullptr && strcmp(name, r.stop_at) == 0 ? -1 : skip;
        });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(visited, r.visited);
        EXPECT_EQ(where(rd.get()), r.after);
    }
}

// Comments are skipped. Blank text between tags comes from libxml2's reader
// as significant white space (14), which is not skipped.
TEST(tdu_libxml2, SkipBlankAndEndOfInput) {
    xml_file f("<r><!-- c1 --><!-- c2 --><a/> <b/></r><!-- tail -->");
    ASSERT_TRUE(f.xmllint_accepts());
    reader_ptr rd = open_reader(f);
    ASSERT_EQ(tdu_libxml2_read(rd.get()), 1); // r
    ASSERT_EQ(tdu_libxml2_read(rd.get()), 1); // c1
    EXPECT_EQ(tdu_libxml2_skip_blank(rd.get()), 1);
    EXPECT_EQ(where(rd.get()), "1:a");
    EXPECT_EQ(tdu_libxml2_skip_blank(rd.get()), 1); // not blank: stays
    EXPECT_EQ(where(rd.get()), "1:a");
    ASSERT_EQ(tdu_libxml2_read(rd.get()), 1);
    EXPECT_EQ(where(rd.get()), "14:#text");
    EXPECT_EQ(tdu_libxml2_skip_blank(rd.get()), 1);
    EXPECT_EQ(where(rd.get()), "14:#text");
    ASSERT_EQ(tdu_libxml2_read(rd.get()), 1); // b
    ASSERT_EQ(tdu_libxml2_read(rd.get()), 1); // end of r
    ASSERT_EQ(tdu_libxml2_read(rd.get()), 1); // the trailing comment
    EXPECT_EQ(xmlTextReaderNodeType(rd.get()), XML_READER_TYPE_COMMENT);
    EXPECT_EQ(tdu_libxml2_skip_blank(rd.get()), 0);
}

TEST(tdu_libxml2, ReadStopsOnError) {
    xml_file f("<r><a></b></r>");
    ASSERT_FALSE(f.xmllint_accepts());
    reader_ptr rd = open_reader(f);
    int r;
    int reads = 0;
    while ((r = tdu_libxml2_read(rd.get())) == 1)
        ++reads;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(tdu_libxml2_read(rd.get()), -1); // and stays failed
    EXPECT_EQ(tdu_libxml2_read(nullptr), -1);
}

} // namespace

namespace {

int g_generic_messages = 0;
void count_message(void*, const char*, ...) {
    g_generic_messages++;
}

// Reads a document whose bytes are not valid in its declared encoding: the
// decoder's complaint goes to the generic handler, not to the reader's.
void read_badly_encoded() {
    xml_file f("<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a b=\"\x8e\xff\xff\"/>");
    reader_ptr r(xmlReaderForFile(f.path(), nullptr, TDU_LIBXML2_QUIET));
    ASSERT_TRUE(r);
    while (tdu_libxml2_read(r.get()) == 1) {
    }
}

// The quiet scope silences the generic handler while it lives and gives the
// one set before back.
TEST(tdu_libxml2, quiet_scope_restores_the_handler) {
    xmlSetGenericErrorFunc(nullptr, count_message);
    g_generic_messages = 0;
    {
        tdu_libxml2_quiet_scope quiet;
        read_badly_encoded();
    }
    EXPECT_EQ(g_generic_messages, 0);
    read_badly_encoded();
    EXPECT_GT(g_generic_messages, 0);
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

} // namespace
