// The resource cache on EGL/llvmpipe: sharing, counts, the release sweeps,
// asynchronous loads, image sources and placeholders.
#include "mixer/context/vcontext_res.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_enc.hpp"
#include "mixer/context/vcontext_image.hpp"
#include "../mixer_gl_fixture.hpp"
#include "support/test_support.hpp"
#include "support/tdu_log_capture.hpp"

#include <QBuffer>
#include <zlib.h>
#include <QImage>

#include <atomic>
#include <cmath>
#include <string>
#include <sys/stat.h>

namespace {

// Encodes a w x h picture (left half red, right half opaque blue, top row
// green when alpha is asked: semi-transparent) in the given format.
std::string encode(int w, int h, const char* format, bool alpha = false) {
    QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, x < w / 2 ? qRgba(255, 0, 0, alpha ? 128 : 255) : qRgb(0, 0, 255));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A JPEG with an EXIF orientation (APP1 right after the SOI marker).
std::string jpeg_with_orientation(int w, int h, uint16_t orientation) {
    std::string jpg = encode(w, h, "JPEG");
    const unsigned char exif[] = {0xFF,
                                  0xE1,
                                  0x00,
                                  34,
                                  'E',
                                  'x',
                                  'i',
                                  'f',
                                  0,
                                  0,
                                  'I',
                                  'I',
                                  0x2A,
                                  0,
                                  8,
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0x12,
                                  0x01,
                                  3,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  static_cast<unsigned char>(orientation),
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
    return jpg.substr(0, 2) + std::string(reinterpret_cast<const char*>(exif), sizeof exif) + jpg.substr(2);
}

// A 1 x 1 GIF (the image reader writes no GIF).
std::string gif_1x1() {
    static const unsigned char k[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0, 0, 0,  0,
                                      0,   ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 'D',  1, 0, ';'};
    return std::string(reinterpret_cast<const char*>(k), sizeof k);
}

std::string data_url(const std::string& type, const std::string& bytes) {
    std::string b64(bytes.size() * 4 / 3 + 8, '\0');
    const int32_t n = static_cast<int32_t>(bytes.size());
    tdu_base64_encode(bytes.data(), n, b64.data(), static_cast<int32_t>(b64.size()));
    b64.resize(strlen(b64.c_str()));
    return "data:" + type + ";base64," + b64;
}

c3_ref<vres_image_def> image_def(const std::string& src, const char* style = nullptr) {
    c3_ref<vres_image_def> d = vres_image_def_create();
    vres_image_def_set_src(d.get(), src.c_str());
    vres_def_set_style(d.get(), style);
    return d;
}

vcontext_image* entry_of(vres* r) {
    return static_cast<vcontext_image*>(r->_res_obj.load());
}

class vcontext_res_test : public mixer_gl::fixture {
  protected:
    void SetUp() override {
        mixer_gl::fixture::SetUp();
        dir_ = make_temp_dir("mirevo_res.");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        mixer_gl::fixture::TearDown();
        remove_tree(dir_);
    }
    // Waits for the releases queued so far.
    void drain() {
        dispatch_sync(me->_res_queue.get(), [] {});
    }
    std::string file_url(const std::string& name, const std::string& bytes) {
        write_file(dir_ + "/" + name, bytes);
        return "file://" + dir_ + "/" + name;
    }
    // Acquires a resource for def; log: the lines that say a picture was
    // refused.
    c3_ref<vres> acquire_logged(vres_def* def, std::string* log) {
        tdu_log_capture_start();
        c3_ref<vres> r = vcontext_acquire_res(ctx.get(), def, nullptr, nullptr);
        log->clear();
        for (const std::string& l : tdu_log_capture_lines())
            if (l.find("refused") != std::string::npos) *log += l;
        tdu_log_capture_take();
        return r;
    }
    // Runs the release sweeps that free every entry nothing holds.
    void sweep() {
        drain();
        for (int i = 0; i < 4; ++i) {
            c3_ref<vres> t = vcontext_acquire_res(ctx.get(), image_def("").get(), nullptr, nullptr);
            t.reset();
            drain();
        }
    }
    int32_t entries() {
        tdu_cs_lock lock(me->_res_cs);
        int32_t n = 0;
        for (int32_t i = 0; i < me->_res_lst->count; ++i)
            n += c3_is_class(c3_obj_list_get(me->_res_lst.get(), i), &vcontext_image_class) ? 1 : 0;
        return n;
    }
    std::string dir_;
};

// Counts the loads of image sources through the url hook.
std::atomic<int> g_hook_calls{0};
c3_obj* counting_hook(void*, c3_obj* url) {
    g_hook_calls.fetch_add(1);
    return c3_retain(url);
}

TEST_F(vcontext_res_test, ImageLoadsWithSizeAndAlpha) {
    struct row {
        const char* name;
        std::string url;
        float w, h;
        int32_t alpha;
    } rows[] = {
        {"png", data_url("image/png", encode(400, 300, "PNG")), 400, 300, 0},
        {"png alpha", data_url("image/png", encode(40, 30, "PNG", true)), 40, 30, 1},
        {"jpeg", data_url("image/jpeg", encode(64, 32, "JPEG")), 64, 32, 0},
        {"gif", data_url("image/gif", gif_1x1()), 1, 1, 0},
        {"no type", data_url("application/octet-stream", encode(16, 8, "PNG")), 16, 8, 0},
        {"file", file_url("a.png", encode(30, 20, "PNG")), 30, 20, 0},
        {"exif 6", file_url("r.jpg", jpeg_with_orientation(64, 32, 6)), 32, 64, 0},
        {"exif 3", data_url("image/jpeg", jpeg_with_orientation(64, 32, 3)), 64, 32, 0},
        {"mirrored", data_url("image/jpeg", jpeg_with_orientation(64, 32, 5)), 64, 32, 0},
    };
    for (const row& r : rows) {
        float size[2];
        c3_ref<vres> res = vcontext_acquire_res(ctx.get(), image_def(r.url).get(), nullptr, size);
        vcontext_image* e = entry_of(res.get());
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->width, r.w) << r.name;
        EXPECT_EQ(e->height, r.h) << r.name;
        EXPECT_EQ(e->alpha_flags, r.alpha) << r.name;
        EXPECT_NE(e->tex.name[0], 0u) << r.name;
        EXPECT_NEAR(size[0], r.w / r.h, 1e-4) << r.name;
        EXPECT_EQ(size[1], 1.0f) << r.name;
    }
    // Orientation 6 turns by 90 degrees: the rotation-90 texture matrix.
    c3_ref<vres> res = vcontext_acquire_res(ctx.get(), image_def(rows[6].url).get(), nullptr, nullptr);
    _TDU_GL_M3 m90;
    vcontext_image_tex_matrix(90, &m90);
    EXPECT_EQ(0, memcmp(entry_of(res.get())->tex_matrix.m, m90.m, sizeof m90.m));
}

TEST_F(vcontext_res_test, StyleHeightGivesDisplaySize) {
    const std::string url = data_url("image/png", encode(400, 300, "PNG"));
    float size[2];
    c3_ref<vres> r = vcontext_acquire_res(ctx.get(), image_def(url, "height: 0.5").get(), nullptr, size);
    EXPECT_NEAR(size[0], 2.0f / 3, 1e-4);
    EXPECT_NEAR(size[1], 0.5f, 1e-6);
}

TEST_F(vcontext_res_test, BadSourcesShowMissing) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    write_file(dir_ + "/junk.png", "not a picture");
    struct row {
        const char* name;
        std::string url;
        bool logs;
    } rows[] = {
        {"no src", "", false},
        {"not base64", "data:image/png;base64,@@@@", false},
        {"text payload", "data:image/png,abc", false},
        {"junk bytes", data_url("image/png", "junk"), true},
        {"fifo", "file://" + dir_ + "/fifo", true},
        {"missing file", "file://" + dir_ + "/none.png", true},
        {"junk file", "file://" + dir_ + "/junk.png", true},
        {"other scheme", "http://example.invalid/a.png", false},
        {"too large", "data:image/png;base64," + std::string(VCONTEXT_IMAGE_MAX_ENCODED / 3 * 4 + 8192, 'A'),
         true},
    };
    for (const row& r : rows) {
        c3_ref<vres_image_def> d = vres_image_def_create();
        if (!r.url.empty()) vres_image_def_set_src(d.get(), r.url.c_str());
        tdu_log_capture_start();
        c3_ref<vres> res = vcontext_acquire_res(ctx.get(), d.get(), nullptr, nullptr);
        const std::string log = tdu_log_capture_take();
        vcontext_image* e = entry_of(res.get());
        ASSERT_NE(e, nullptr) << r.name;
        // The red "Missing" on black, laid out for 455 x 256.
        EXPECT_EQ(e->alpha_flags, 0) << r.name;
        EXPECT_EQ(e->target_size[0], 455.0f) << r.name;
        EXPECT_EQ(e->target_size[1], 256.0f) << r.name;
        EXPECT_GT(e->width, 64.0f) << r.name;
        if (r.logs) {
            EXPECT_NE(log.find("vcontext"), std::string::npos) << r.name;
        }
    }
}

// A PNG whose header claims side x side pixels (its data holds one).
std::string huge_png(uint32_t side) {
    std::string png = encode(1, 1, "PNG");
    auto put32 = [&png](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            png[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, side); // IHDR data starts at 16: width, height
    put32(20, side);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
    put32(29, static_cast<uint32_t>(crc));
    return png;
}

TEST_F(vcontext_res_test, PictureOverTheAllocationLimitShowsMissing) {
    // 6000 x 6000 fits the image budget but not the reader's allocation
    // limit: the budget taken for it is given back.
    tdu_log_capture_start();
    c3_ref<vres> res = vcontext_acquire_res(ctx.get(), image_def(data_url("image/png", huge_png(6000))).get(),
                                            nullptr, nullptr);
    const std::vector<std::string> lines = [] {
        std::vector<std::string> l = tdu_log_capture_lines();
        tdu_log_capture_take();
        return l;
    }();
    int ours = 0;
    for (const std::string& l : lines)
        ours += l.find("vcontext: cannot decode") != std::string::npos ? 1 : 0;
    EXPECT_EQ(ours, 1);
    EXPECT_EQ(entry_of(res.get())->target_size[1], 256.0f); // the placeholder
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 0);
}

// A side x side picture of one colour.
std::string plain_png(int side, QRgb colour) {
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

TEST_F(vcontext_res_test, DecodedPicturesShareOneBudget) {
    constexpr int64_t mib = 1024 * 1024;
    vcontext_set_image_budget(ctx.get(), 2 * mib);
    // 512 x 512 pictures: 1 MiB each at 4 bytes a pixel.
    const std::string a = data_url("image/png", plain_png(512, qRgb(255, 0, 0)));
    const std::string b = file_url("b.png", plain_png(512, qRgb(0, 255, 0)));
    const std::string c = file_url("c.png", plain_png(512, qRgb(0, 0, 255)));
    auto load = [this](const std::string& url, std::string* log) {
        return acquire_logged(image_def(url).get(), log);
    };
    auto loaded = [](vres* r) { return entry_of(r)->width == 512.0f && entry_of(r)->tex.name[0] != 0; };
    std::string log;
    c3_ref<vres> ra = load(a, &log);
    c3_ref<vres> rb = load(b, &log);
    EXPECT_TRUE(loaded(ra.get()));
    EXPECT_TRUE(loaded(rb.get()));
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib);

    // Past the budget: refused with one line naming it and the budget, the
    // placeholder in its place; also a picture whose header alone asks for
    // 1.6 GB, never decoded.
    struct row {
        std::string url, line;
    } refused[] = {
        {c, "vcontext: image '" + dir_ +
                "/c.png' of 512x512 refused: past the image budget of 2 MiB (2 MiB in use)"},
        {data_url("image/png", huge_png(20000)),
         "vcontext: data URL image of 20000x20000 refused: past the image budget of 2 MiB (2 MiB in use)"},
    };
    for (const row& r : refused) {
        c3_ref<vres> rc = load(r.url, &log);
        EXPECT_EQ(log, r.line);
        EXPECT_EQ(entry_of(rc.get())->target_size[1], 256.0f) << r.line; // "Missing"
        EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib);
    }
    // Shared pictures are counted once.
    c3_ref<vres> ra2 = load(a, &log);
    EXPECT_TRUE(loaded(ra2.get()));
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib);

    // A picture that nothing uses any more gives way before its sweeps.
    ra.reset();
    ra2.reset();
    drain();
    c3_ref<vres> rd = load(file_url("d.png", plain_png(512, qRgb(255, 255, 255))), &log);
    EXPECT_TRUE(loaded(rd.get())) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib);

    // Freed pictures give their part back.
    rb.reset();
    rd.reset();
    sweep();
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 0);
}

c3_ref<vres_text_def> text_def(const std::string& content, const char* style) {
    c3_ref<vres_text_def> d = vres_text_def_create();
    vres_text_def_set_content(d.get(), content.c_str());
    vres_def_set_style(d.get(), style);
    return d;
}

TEST_F(vcontext_res_test, RenderedTextsShareTheImageBudget) {
    constexpr int64_t mib = 1024 * 1024;
    vcontext_set_image_budget(ctx.get(), 2 * mib);
    // Boxes of 512 x 512 pixels: 1 MiB each at 4 bytes a pixel.
    const char* box = "width:512px; height:512px; font-size:20px; background-color:#ff000080";
    auto load = [this](const std::string& content, const char* style, std::string* log) {
        return acquire_logged(text_def(content, style).get(), log);
    };
    auto drawn = [](vres* r) {
        const vcontext_image* e = entry_of(r);
        return e != nullptr && e->width == 512.0f && e->height == 512.0f && e->tex.name[0] != 0;
    };
    std::string log;
    c3_ref<vres> a = load("A", box, &log);
    c3_ref<vres> b = load("B", box, &log);
    EXPECT_TRUE(drawn(a.get()));
    EXPECT_TRUE(drawn(b.get()));
    EXPECT_EQ(log, "");
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib);

    // Past the budget: refused with one line naming the text and the budget;
    // the placeholder of a missing picture shows in the box the text would
    // take. Also a text of 8000 x 4000 pixels (122 MiB), never drawn, and a
    // long one, named by its first characters (cut before a whole one).
    c3_ref<vres> missing = vcontext_acquire_res(ctx.get(), image_def("").get(), nullptr, nullptr);
    std::string long_text = "a";
    for (int i = 0; i < 20; ++i)
        long_text += "\xc3\xa9"; // U+00E9 in two bytes: the first 32 bytes end inside one
    const struct {
        std::string content;
        const char* style;
        std::string line;
        float box[2]; // pixels
    } refused[] = {
        {"C",
         box,
         "vcontext: text 'C' of 512x512 refused: past the image budget of 2 MiB (2 MiB in use)",
         {512, 512}},
        {"Huge",
         "width:8000px; height:4000px; font-size:20px; color:white; background-color:#ff000080",
         "vcontext: text 'Huge' of 8000x4000 refused: past the image budget of 2 MiB (2 MiB in use)",
         {8000, 4000}},
        {long_text,
         box,
         "vcontext: text '" + long_text.substr(0, 31) +
             "...' of 512x512 refused: past the image budget of 2 MiB (2 MiB in use)",
         {512, 512}},
    };
    for (const auto& r : refused) {
        c3_ref<vres> rc = load(r.content, r.style, &log);
        EXPECT_EQ(log, r.line);
        const vcontext_image* e = entry_of(rc.get());
        ASSERT_NE(e, nullptr) << r.line;
        EXPECT_EQ(e->width, entry_of(missing.get())->width) << r.line;
        EXPECT_EQ(e->height, entry_of(missing.get())->height) << r.line;
        EXPECT_NE(e->tex.name[0], 0u) << r.line;
        EXPECT_FLOAT_EQ(e->li_width, r.box[0] * 2 / VCONTEXT_RES_DEFAULT_TARGET_H) << r.line;
        EXPECT_FLOAT_EQ(e->li_height, r.box[1] * 2 / VCONTEXT_RES_DEFAULT_TARGET_H) << r.line;
        EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib) << r.line;
    }

    // A text let go (its shape removed, or its content changed) gives way to
    // a later one before its sweeps.
    b.reset();
    drain();
    c3_ref<vres> d = load("D", box, &log);
    EXPECT_TRUE(drawn(d.get())) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 2 * mib);

    // Freed texts give their part back.
    missing.reset();
    a.reset();
    d.reset();
    sweep();
    EXPECT_EQ(vcontext_image_budget_used(ctx.get()), 0);
}

TEST_F(vcontext_res_test, OversizedFileShowsMissing) {
    const std::string path = dir_ + "/big.png";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), VCONTEXT_IMAGE_MAX_ENCODED + 1), 0);
    fclose(f);
    tdu_log_capture_start();
    c3_ref<vres> res = vcontext_acquire_res(ctx.get(), image_def("file://" + path).get(), nullptr, nullptr);
    EXPECT_NE(tdu_log_capture_take().find("larger than"), std::string::npos);
    EXPECT_EQ(entry_of(res.get())->target_size[1], 256.0f);
}

TEST_F(vcontext_res_test, ShareCountsAndFifthSweepFrees) {
    vcontext_set_url_hook(ctx.get(), nullptr, counting_hook);
    g_hook_calls = 0;
    const std::string a_url = data_url("image/png", encode(8, 8, "PNG"));
    const std::string b_url = data_url("image/png", encode(4, 4, "PNG"));

    c3_ref<vres> a1 = vcontext_acquire_res(ctx.get(), image_def(a_url).get(), nullptr, nullptr);
    c3_ref<vres> a2 = vcontext_acquire_res(ctx.get(), image_def(a_url).get(), nullptr, nullptr);
    EXPECT_EQ(g_hook_calls.load(), 1);
    vcontext_image* e = entry_of(a1.get());
    EXPECT_EQ(e, entry_of(a2.get()));
    EXPECT_EQ(e->_ref_count, 2);
    EXPECT_EQ(a1->_res_idx.load(), a2->_res_idx.load());
    a2.reset();
    drain();
    EXPECT_EQ(e->_ref_count, 1);
    a1.reset();
    drain(); // sweep 1
    EXPECT_EQ(e->_ref_count, 0);
    EXPECT_EQ(e->_age, 1);

    // Four more sweeps by releasing another image; A is found again after
    // three of them, freed by the fifth.
    auto sweep_with_b = [&] {
        c3_ref<vres> b = vcontext_acquire_res(ctx.get(), image_def(b_url).get(), nullptr, nullptr);
        b.reset();
        drain();
    };
    for (int i = 0; i < 3; ++i)
        sweep_with_b();
    const int calls = g_hook_calls.load();
    c3_ref<vres> again = vcontext_acquire_res(ctx.get(), image_def(a_url).get(), nullptr, nullptr);
    EXPECT_EQ(entry_of(again.get()), e); // kept: no reload
    EXPECT_EQ(g_hook_calls.load(), calls);
    EXPECT_EQ(e->_age, 0);
    again.reset();
    drain();
    for (int i = 0; i < 4; ++i)
        sweep_with_b();
    EXPECT_EQ(entries(), 1); // only B is left
    c3_ref<vres> reloaded = vcontext_acquire_res(ctx.get(), image_def(a_url).get(), nullptr, nullptr);
    EXPECT_EQ(g_hook_calls.load(), calls + 1); // read from its source again
    EXPECT_EQ(entry_of(reloaded.get())->width, 8.0f);
    vcontext_set_url_hook(ctx.get(), nullptr, nullptr);
}

TEST_F(vcontext_res_test, TextTargetsGiveTwoEntries) {
    c3_ref<vres_text_def> d = vres_text_def_create();
    vres_text_def_set_content(d.get(), "Hello");
    vres_def_set_style(d.get(), "font-size:20px; color:#ffffff");
    const float t1[2] = {1280, 720}, t2[2] = {1920, 1080};
    float s1[2], s2[2];
    c3_ref<vres> a = vcontext_acquire_res(ctx.get(), d.get(), t1, s1);
    c3_ref<vres> b = vcontext_acquire_res(ctx.get(), vres_text_def_clone(d.get()).get(), t2, s2);
    c3_ref<vres> c = vcontext_acquire_res(ctx.get(), d.get(), t1, nullptr);
    ASSERT_NE(entry_of(a.get()), nullptr);
    EXPECT_NE(entry_of(a.get()), entry_of(b.get()));
    EXPECT_EQ(entry_of(a.get()), entry_of(c.get()));
    EXPECT_EQ(entry_of(a.get())->_ref_count, 2);
    EXPECT_EQ(entry_of(a.get())->alpha_flags, 3);
    EXPECT_NEAR(s1[0] * 720 / s2[0] / 1080, 1.0f, 0.05f); // same pixels, other unit
    EXPECT_EQ(s1[0], entry_of(a.get())->li_width);

    // A text that draws nothing: bound by index, no entry object.
    c3_ref<vres_text_def> empty = vres_text_def_create();
    float s[2] = {1, 1};
    c3_ref<vres> n = vcontext_acquire_res(ctx.get(), empty.get(), nullptr, s);
    EXPECT_EQ(n->_res_obj.load(), nullptr);
    EXPECT_GE(n->_res_idx.load(), 0);
    EXPECT_EQ(s[0], 0.0f);
}

struct completion_seen {
    std::atomic<int> calls{0};
    bool on_main = false;
    float size[2] = {0, 0};
    vres* res = nullptr;
};

void on_loaded(void* ctx, vres* res, const float size[2]) {
    auto* c = static_cast<completion_seen*>(ctx);
    c->on_main = dispatch_is_main_thread();
    c->size[0] = size[0];
    c->size[1] = size[1];
    c->res = res;
    c->calls.fetch_add(1);
}

TEST_F(vcontext_res_test, AsyncCompletionOnMainQueue) {
    dispatch_main_init();
    completion_seen seen;
    c3_ref<vres_text_def> d = vres_text_def_create();
    vres_text_def_set_content(d.get(), "async");
    vres_def_set_style(d.get(), "font-size:30px; color:#ffffff");
    c3_ref<vres> r = vcontext_acquire_res_async(ctx.get(), d.get(), nullptr, &seen, on_loaded);
    ASSERT_TRUE(dispatch_main_run_until([&] { return seen.calls.load() == 1; }, 10 * NSEC_PER_SEC));
    EXPECT_TRUE(seen.on_main);
    EXPECT_EQ(seen.res, r.get());
    ASSERT_NE(entry_of(r.get()), nullptr);
    EXPECT_EQ(seen.size[0], entry_of(r.get())->li_width);
    EXPECT_GT(seen.size[1], 0.0f);

    // Without a completion the queued work still loads it.
    c3_ref<vres> q = vcontext_acquire_res_async(ctx.get(), image_def("").get(), nullptr, nullptr, nullptr);
    drain();
    EXPECT_NE(entry_of(q.get()), nullptr);
}

TEST_F(vcontext_res_test, LastReleaseOnTheLoadQueue) {
    // The context's last reference goes with the queued release step: the
    // dealloc runs on "gl-res-load" itself and must not wait for it.
    c3_ref<vres> r = vcontext_acquire_res(ctx.get(), image_def("").get(), nullptr, nullptr);
    c3_ref<dispatch_queue> q = me->_res_queue;
    vgl_context_clear_current();
    vgl_context_release(render);
    render = nullptr;
    ctx.reset();
    me = nullptr;
    std::atomic<bool> done{false};
    r.reset(); // queues the step that holds the last reference
    dispatch_async(q.get(), [&done] { done = true; });
    dispatch_sync(q.get(), [] {});
    EXPECT_TRUE(done.load());
}

} // namespace
