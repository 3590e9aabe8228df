// The overlay filter on EGL/llvmpipe: its layer list, the fade that follows
// the level, where a layer lands and how images with and without
// premultiplied alpha blend over the input.
#include "mixer/filter/vfilter_overlay.hpp"

#include "foundation/dispatch.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer_filter_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using mixer_filter::make_color;

// A picture handed in as RGBA bytes, all pixels alike.
struct picture {
    vres_native_image n;
    std::vector<uint8_t> rgba;
    picture(int32_t w, int32_t h, uint32_t px, int32_t alpha_flags) {
        rgba.resize(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = static_cast<uint8_t>(px >> 24);
            rgba[i + 1] = static_cast<uint8_t>(px >> 16);
            rgba[i + 2] = static_cast<uint8_t>(px >> 8);
            rgba[i + 3] = static_cast<uint8_t>(px);
        }
        n = {w, h, w * 4, alpha_flags, rgba.data()};
    }
};

bool near(uint32_t got, uint32_t want, int tol = 2) {
    for (int s = 0; s < 32; s += 8) {
        const int d = static_cast<int>((got >> s) & 0xff) - static_cast<int>((want >> s) & 0xff);
        if (std::abs(d) > tol) return false;
    }
    return true;
}

class vfilter_overlay_test : public mixer_filter::fixture {
  protected:
    void TearDown() override {
        // Releases run on the loading queue: let them finish while the
        // context exists.
        dispatch_sync(me->_res_queue.get(), [] {});
        mixer_filter::fixture::TearDown();
    }
    // A resource of the picture, bound to its entry now unless `load` is
    // false (then load() binds it later). Each gets a name of its own: once
    // the bytes are forgotten, the cache tells definitions apart by it.
    c3_ref<vres> image_res(const picture& p, bool load_now = true) {
        static int serial = 0;
        c3_ref<vres_image_def> d = vres_image_def_create();
        vres_image_def_set_src(d.get(), ("test:" + std::to_string(++serial)).c_str());
        d->native_image = &p.n;
        c3_ref<vres> r = _vcontext_create_res(ctx.get(), d.get(), nullptr);
        if (load_now) load(r.get());
        return r;
    }
    // The bytes are in a texture afterwards: the definition forgets them.
    void load(vres* r) {
        float size[2];
        _vcontext_load_res(ctx.get(), r, size);
        static_cast<vres_image_def*>(r->def.get())->native_image = nullptr;
    }
    // An overlay over a dark grey input on a w x h output.
    c3_ref<vfilter_overlay> overlay(voutput* o, uint32_t input_rgba = 0x202020ff) {
        c3_ref<vfilter_overlay> f = vfilter_overlay_create(o);
        f->put_input(f.get(), 0, make_color(o, input_rgba).get());
        o->set_input(o, f.get());
        return f;
    }
};

TEST_F(vfilter_overlay_test, layers_grow_to_the_index_and_keep_what_they_hold) {
    c3_ref<voutput_image> o = image(32, 18);
    c3_ref<vfilter_overlay> f = vfilter_overlay_create(o.get());
    ASSERT_EQ(vfilter_overlay_set_layer_rect(f.get(), 3, 0.5f, 0.25f, 0.0f, 0.1f), 0);
    ASSERT_EQ(f->_layers.count, 4);
    for (int32_t i = 0; i < 3; ++i) {
        const vfilter_overlay_layer& l = f->_layers.items[i];
        EXPECT_EQ(l.x + l.y + l.w + l.h, 0.0f) << i;
        EXPECT_EQ(l.object, nullptr) << i;
    }
    EXPECT_EQ(f->_layers.items[3].x, 0.5f);
    EXPECT_EQ(f->_layers.items[3].h, 0.1f);

    picture p(4, 4, 0xffffffff, 0);
    c3_ref<vres> r = image_res(p);
    const int32_t base = r->ref_count.load();
    ASSERT_EQ(vfilter_overlay_set_layer_image(f.get(), 3, r.get()), 0);
    EXPECT_EQ(r->ref_count.load(), base + 1);
    EXPECT_EQ(f->_layers.items[3].h, 0.1f) << "the rectangle stays";
    // Setting what the layer holds keeps it alive, even as its last holder.
    vres* raw = r.get();
    r.reset();
    ASSERT_EQ(vfilter_overlay_set_layer_image(f.get(), 3, raw), 0);
    EXPECT_EQ(raw->ref_count.load(), base);
    // A layer beyond the end made by its image has a zero rectangle.
    ASSERT_EQ(vfilter_overlay_set_layer_image(f.get(), 5, raw), 0);
    EXPECT_EQ(f->_layers.count, 6);
    EXPECT_EQ(f->_layers.items[5].h, 0.0f);
    EXPECT_EQ(raw->ref_count.load(), base + 1);
    // A negative index changes nothing.
    EXPECT_EQ(vfilter_overlay_set_layer_image(f.get(), -1, raw), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(vfilter_overlay_set_layer_rect(f.get(), -1, 0, 0, 0, 1), TDU_ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(f->_layers.count, 6);
    EXPECT_EQ(raw->ref_count.load(), base + 1);
    // NULL empties a layer; the filter's end releases the rest.
    ASSERT_EQ(vfilter_overlay_set_layer_image(f.get(), 5, nullptr), 0);
    EXPECT_EQ(raw->ref_count.load(), base);
    const int64_t live = c3_obj_live_count(&vres_image_class);
    f.reset();
    EXPECT_EQ(c3_obj_live_count(&vres_image_class), live - 1);
}

TEST_F(vfilter_overlay_test, the_level_fades_the_layers_and_level_0_paints_only_the_input) {
    c3_ref<voutput_image> o = image(64, 36);
    c3_ref<vfilter_overlay> f = overlay(o.get(), 0x000000ff);
    picture white(8, 8, 0xffffffff, 0);
    c3_ref<vres> r = image_res(white);
    vfilter_overlay_set_layer_rect(f.get(), 0, 0.0f, 0.0f, 0.0f, 1.0f); // the full height
    vfilter_overlay_set_layer_image(f.get(), 0, r.get());
    struct {
        float level;
        uint32_t want;
    } const rows[] = {{0.0f, 0x000000ff}, {0.5f, 0x808080ff}, {1.0f, 0xffffffff}};
    for (const auto& row : rows) {
        f->set_level(f.get(), row.level);
        voutput_image_render(o.get(), 0);
        const std::vector<uint8_t> px = pixels(o.get());
        EXPECT_TRUE(near(at(px, 64, 32, 18), row.want)) << row.level << " " << std::hex << at(px, 64, 32, 18);
        // The square image is 2 of 2A frame units wide: the sides stay dark.
        EXPECT_EQ(at(px, 64, 2, 18), 0x000000ffu) << row.level;
    }
    o->set_input(o.get(), nullptr);
}

TEST_F(vfilter_overlay_test, a_layer_covers_its_aspect_around_its_centre_and_waits_for_its_image) {
    // 320 x 180 over x in [-16/9, 16/9]: 90 pixels a frame unit.
    c3_ref<voutput_image> o = image(320, 180);
    c3_ref<vfilter_overlay> f = overlay(o.get());
    f->set_level(f.get(), 1.0f);
    picture blue(400, 200, 0x0000ffff, 0);
    c3_ref<vres> r = image_res(blue, false);
    // h 0.1 of a 2:1 image: 0.4 x 0.2 frame units around (0.5 A, 0.25),
    // that is 36 x 18 pixels around (240, 112.5).
    vfilter_overlay_set_layer_rect(f.get(), 0, 0.5f, 0.25f, 0.0f, 0.1f);
    vfilter_overlay_set_layer_image(f.get(), 0, r.get());
    voutput_image_render(o.get(), 0);
    EXPECT_EQ(at(pixels(o.get()), 320, 240, 112), 0x202020ffu) << "not loaded yet: skipped";
    load(r.get());
    voutput_image_render(o.get(), 40);
    const std::vector<uint8_t> px = pixels(o.get());
    struct {
        int32_t x, y;
        bool inside;
    } const rows[] = {
        {240, 112, true},  {223, 105, true},  {256, 120, true},  {220, 112, false},
        {260, 112, false}, {240, 102, false}, {240, 123, false}, {160, 90, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(at(px, 320, row.x, row.y), row.inside ? 0x0000ffffu : 0x202020ffu) << row.x << "," << row.y;
    }
    o->set_input(o.get(), nullptr);
}

TEST_F(vfilter_overlay_test, premultiplied_and_straight_alpha_blend_and_keep_the_destination_alpha) {
    // Half-transparent white over black: 50 % grey either way, and the
    // output's alpha stays opaque. Each image read the other way gives 25 %
    // or 100 %, and a blend that writes alpha gives 75 % alpha.
    struct {
        const char* name;
        uint32_t px;
        int32_t alpha_flags;
    } const rows[] = {
        {"straight", 0xffffff80, 1},
        {"premultiplied", 0x80808080, 3},
    };
    for (const auto& row : rows) {
        c3_ref<voutput_image> o = image(32, 18);
        c3_ref<vfilter_overlay> f = overlay(o.get(), 0x000000ff);
        f->set_level(f.get(), 1.0f);
        picture p(4, 4, row.px, row.alpha_flags);
        c3_ref<vres> r = image_res(p);
        vfilter_overlay_set_layer_rect(f.get(), 0, 0.0f, 0.0f, 0.0f, 1.0f);
        vfilter_overlay_set_layer_image(f.get(), 0, r.get());
        voutput_image_render(o.get(), 0);
        const uint32_t got = at(pixels(o.get()), 32, 16, 9);
        EXPECT_TRUE(near(got, 0x808080ff)) << row.name << " " << std::hex << got;
        o->set_input(o.get(), nullptr);
    }
}

} // namespace
