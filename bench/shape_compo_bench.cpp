// A shape composition at 1080p on this machine's GL (llvmpipe without a
// GPU): 50 rectangles, 10 image shapes and a video shape fed by an input
// filter, painted into a 1080p output image (with its glFinish, without
// read-back). One figure while an in-animation runs (every rectangle's
// alpha and x and every image's scale interpolated each frame) and one at
// rest (values resolved once). Real time and the process's CPU time
// (llvmpipe draws on threads of its own) per frame.
#include "bench_util.hpp"
#include "mixer/context/vcontext_res.hpp"
#include "mixer/shape/vfilter_shape_compo.hpp"
#include "mixer/context/vgl_context.hpp"
#include "mixer/context/voutput.hpp"

#include "foundation/dispatch.hpp"
#include "foundation/tdu_libxml2.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr int kRects = 50, kImages = 10;

std::string template_text() {
    std::string s = "<template><shapes>";
    char line[256];
    s += R"(<video id="cam" channel="1" x="-0.5vw" y="0vh" width="1vw" height="1vh" alpha="0.8"/>)";
    for (int i = 0; i < kRects; ++i) {
        snprintf(line, sizeof line,
                 R"(<rect id="r%d" x="%dpx" y="%dpx" width="160px" height="90px" color="#%02x80c0a0" )"
                 R"(rotation="%ddeg" anchor-x="-1" crop-left="5%%"/>)",
                 i, (i % 10) * 180 - 900, (i / 10) * 180 - 400, i * 5, i * 7);
        s += line;
    }
    for (int i = 0; i < kImages; ++i) {
        snprintf(line, sizeof line, R"(<image id="i%d" src="img%d" x="%dpx" y="400px" width="150px"/>)", i, i,
                 i * 180 - 900);
        s += line;
    }
    s += "</shapes><animations>";
    for (int i = 0; i < kRects; ++i) {
        snprintf(line, sizeof line,
                 R"(<animation shape="r%d" attr="alpha" phase="in" from="0" to="1" easing="easeOutCubic"/>)"
                 R"(<animation shape="r%d" attr="x" phase="in" from="-1vw" delay="%.2ft" duration="0.5t"/>)",
                 i, i, (i % 10) * 0.05);
        s += line;
    }
    for (int i = 0; i < kImages; ++i) {
        snprintf(line, sizeof line, R"(<animation shape="i%d" attr="scale" phase="in" from="0" to="1"/>)", i);
        s += line;
    }
    s += "</animations></template>";
    return s;
}

c3_ref<vshape_compo> read_template() {
    const std::string xml = template_text();
    c3_ref<vshape_compo> c = vshape_compo_create();
    xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), "bench:", nullptr,
                                                 XML_PARSE_NONET | TDU_LIBXML2_QUIET);
    while (tdu_libxml2_read(reader) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
        const char* n = reinterpret_cast<const char*>(xmlTextReaderConstName(reader));
        if (strcmp(n, "shapes") == 0) vshape_compo_load_shapes(c.get(), reader);
        if (strcmp(n, "animations") == 0) vshape_compo_load_animations(c.get(), reader);
    }
    xmlFreeTextReader(reader);
    return c;
}

// The video input: a shape composition of one full-frame rectangle.
c3_ref<vshape_compo> backdrop() {
    c3_ref<vshape_compo> c = vshape_compo_create();
    c3_ref<vshape_rect> r = vshape_rect_create();
    r->set_attr(c.get(), "width", "2vw");
    r->set_attr(c.get(), "height", "2vh");
    r->set_attr(c.get(), "color", "#3060c0");
    c3_obj_list_add(c->shapes.get(), r.get());
    return c;
}

struct setup {
    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    vgl_context render = vgl_context_create(me->gl_context_factory, me->native_context);
    c3_ref<voutput_image> out;
    c3_ref<vfilter_shape_compo> filter;
    c3_ref<vfilter_shape_compo> video;
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<vres_native_image> natives;
    std::vector<c3_ref<vres_image_def>> defs;
    c3_ref<vshape_resources> resources = vshape_resources_create();

    setup() {
        vgl_context_make_current(render);
        out = voutput_image_create(ctx.get());
        voutput_image_set_dimension(out.get(), W, H);
        c3_ref<vshape_compo> compo = read_template();
        // One 256 x 256 picture with alpha per image shape.
        pixels.resize(kImages);
        natives.resize(kImages);
        for (int i = 0; i < kImages; ++i) {
            pixels[i].assign(256 * 256 * 4, static_cast<uint8_t>(40 + i * 20));
            natives[i] = {256, 256, 256 * 4, 1, pixels[i].data()};
            c3_ref<vres_image_def> d = vres_image_def_create();
            d->native_image = &natives[i];
            float size[2] = {0, 0};
            c3_ref<vres> res = vcontext_acquire_res(ctx.get(), d.get(), nullptr, size);
            auto* shape = static_cast<vshape_raster*>(c3_obj_list_get(compo->shapes.get(), 1 + kRects + i));
            vshape_resources_set_item(resources.get(), shape->res_index, res.get(), size[0], size[1]);
            defs.push_back(d);
        }
        filter = vfilter_shape_compo_create(out.get());
        vfilter_shape_compo_set_compo(filter.get(), compo.get(), resources.get());
        video = vfilter_shape_compo_create(out.get());
        video->set_level(video.get(), 1.0f);
        vfilter_shape_compo_set_compo(video.get(), backdrop().get(), nullptr);
        filter->put_input(filter.get(), 1, video.get());
        filter->set_level(filter.get(), 1.0f);
        out->set_input(out.get(), filter.get());
    }
    ~setup() {
        out->set_input(out.get(), nullptr);
        filter.reset();
        video.reset();
        out.reset();
        resources.reset();
        // The last releases of the pictures run on "gl-res-load".
        dispatch_sync(me->_res_queue.get(), [] {});
        for (auto& d : defs)
            d->native_image = nullptr;
        defs.clear();
        vgl_context_clear_current();
        vgl_context_release(render);
    }
};

void BM_shape_compo_in_animation_1080p(benchmark::State& state) {
    setup s;
    // A run from the middle of the phase, long enough never to end while
    // measuring: the shapes are drawn at about half their size and alpha.
    s.filter->set_duration(s.filter.get(), 1.0e5f);
    s.filter->set_direction(s.filter.get(), true);
    s.filter->set_level(s.filter.get(), 0.5f);
    s.filter->start(s.filter.get());
    int32_t ts = 0;
    voutput_image_render(s.out.get(), ts); // the first frame builds programs and buffers
    for (auto _ : state) {
        voutput_image_render(s.out.get(), ts);
        ts += 40;
    }
    if (s.filter->_eval_state != VFILTER_SHAPE_COMPO_ANIMATING) state.SkipWithError("not animating");
}

void BM_shape_compo_at_rest_1080p(benchmark::State& state) {
    setup s;
    int32_t ts = 0;
    voutput_image_render(s.out.get(), ts);
    for (auto _ : state) {
        voutput_image_render(s.out.get(), ts);
        ts += 40;
    }
    if (s.filter->_eval_state != VFILTER_SHAPE_COMPO_CURRENT) state.SkipWithError("not at rest");
}

BENCHMARK(BM_shape_compo_in_animation_1080p)->Apply(bench_util::frame_times);
BENCHMARK(BM_shape_compo_at_rest_1080p)->Apply(bench_util::frame_times);

} // namespace

BENCHMARK_MAIN();
