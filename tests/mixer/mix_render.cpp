// mix_render --scene FILE --frames N --out DIR [--start-ms T] [--period-ms P]
//
// Renders a scene file: input channels fed from raw frame files (or the test
// picture) through the mixer context's frame hand-over, one channel drawn
// over the whole picture, each frame read back with glReadPixels into
// DIR/frame-KKKK.png with the line "frame K TS WxH PATH" on standard output.
// A channel takes its frames via="raw" (the raw frame hand-over, the
// default), "cv" (a pixel buffer whose rows are buffer_width pixels long,
// handed over with the display size width x par by height), "push" (a
// pushable sink without a queue, given the frame info first) or
// "push-queue" (a pushable with a queue of its own; each hand-over is waited
// for before the frame is drawn; black_from is the sink's end). Formats:
// rgb24 (raw only), i420, uyvy, and nv12, nv12f, bgra (not raw).
// A view of an image or a text resource instead draws that resource at its
// pixel size, centred over a background colour, after the line
// "res image|text WxH alpha=F".
// A scene that is not well formed, an element or attribute it does not
// know, a missing attribute or a bad number: one line on standard error,
// exit 2, nothing written.
#include "foundation/tdu_runtime.hpp"
#include "media/mflow/vcontext.hpp"
#include "mixer/vcontext.hpp"
#include "mixer/vcontext_res.hpp"
#include "mixer/vcontext_pushable.hpp"
#include "mixer/vcontext_shader.hpp"
#include "mixer/vgl_context.hpp"
#include "mixer/vinput.hpp"
#include "platform/pixel_buffer.hpp"

#include "mixer_render.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int k_bad_scene = 2;
constexpr int32_t k_max_size = 8192;

struct bad_scene {
    std::string what;
};

// How a channel's frames reach the context.
enum class via_kind { raw, cv, push, push_queue };

struct channel_def {
    int32_t index = 0;
    bool test = false;
    std::string file;
    int32_t type = 0;
    uint32_t pixel_format = 0; // of the pixel buffers (every via but raw)
    via_kind via = via_kind::raw;
    int32_t width = 0, height = 0, buffer_width = 0, rotation = 0;
    float par = 1.0f;
    std::optional<int64_t> black_from;
    std::vector<uint8_t> data;
    size_t frame_size = 0;
    size_t frame_count = 0;
};

// A view of a resource: an image URL or a text with its style.
struct res_view {
    bool is_text = false;
    std::string image;
    std::string text;
    std::optional<std::string> style;
    std::optional<std::pair<float, float>> target;
    uint32_t bg = 0x000000ff;
};

struct scene {
    int32_t width = 0, height = 0;
    std::map<int32_t, channel_def> channels;
    std::optional<int32_t> view_channel;
    std::optional<res_view> view_res;
    std::vector<int64_t> frame_ts;
};

template <typename T> bool parse_int(const char* s, T* out) {
    if (s == nullptr || *s == '\0') return false;
    const char* end = s + strlen(s);
    auto [p, ec] = std::from_chars(s, end, *out);
    return ec == std::errc() && p == end;
}

bool parse_float(const char* s, float* out) {
    if (s == nullptr || *s == '\0') return false;
    const char* end = s + strlen(s);
    auto [p, ec] = std::from_chars(s, end, *out);
    return ec == std::errc() && p == end && std::isfinite(*out);
}

// The attributes of an element, each allowed name at most once.
std::map<std::string, std::string> attributes(xmlNodePtr n, const std::set<std::string>& allowed) {
    std::map<std::string, std::string> out;
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        std::string name = reinterpret_cast<const char*>(a->name);
        if (a->ns != nullptr || allowed.count(name) == 0) {
            throw bad_scene{"unknown attribute '" + name + "' of <" + reinterpret_cast<const char*>(n->name) +
                            ">"};
        }
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        out[name] = v != nullptr ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
    }
    return out;
}

const std::string& required(const std::map<std::string, std::string>& attrs, const char* name,
                            const char* elem) {
    auto it = attrs.find(name);
    if (it == attrs.end()) throw bad_scene{std::string("<") + elem + "> needs the attribute '" + name + "'"};
    return it->second;
}

template <typename T> T number(const std::string& text, const char* name, T lo, T hi) {
    T v{};
    if (!parse_int(text.c_str(), &v) || v < lo || v > hi) {
        throw bad_scene{std::string("bad number for '") + name + "': '" + text + "'"};
    }
    return v;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

channel_def read_channel(xmlNodePtr n, const std::string& scene_dir) {
    channel_def ch;
    bool is_test = false;
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        if (strcmp(reinterpret_cast<const char*>(a->name), "test") == 0) is_test = true;
    }
    if (is_test) {
        auto attrs = attributes(n, {"index", "test"});
        ch.index = number<int32_t>(required(attrs, "index", "channel"), "index", 0, 10);
        if (attrs["test"] != "1") throw bad_scene{"bad value for 'test': '" + attrs["test"] + "'"};
        ch.test = true;
        return ch;
    }
    auto attrs = attributes(n, {"index", "file", "format", "width", "height", "buffer_width", "rotation",
                                "par", "black_from", "via"});
    ch.index = number<int32_t>(required(attrs, "index", "channel"), "index", 0, 10);
    ch.file = required(attrs, "file", "channel");
    if (ch.file.empty()) throw bad_scene{"empty 'file'"};
    if (ch.file[0] != '/') ch.file = scene_dir + "/" + ch.file;
    const std::string& format = required(attrs, "format", "channel");
    // format: raw buffer type (0: none) and pixel format (0: none)
    const std::map<std::string, std::pair<int32_t, uint32_t>> formats = {
        {"rgb24", {VCONTEXT_BUFFER_RGB, 0}},
        {"i420", {VCONTEXT_BUFFER_YUV420P, PIXEL_FORMAT_Y420}},
        {"uyvy", {VCONTEXT_BUFFER_YUV422, PIXEL_FORMAT_2VUY}},
        {"nv12", {0, PIXEL_FORMAT_420V}},
        {"nv12f", {0, PIXEL_FORMAT_420F}},
        {"bgra", {0, PIXEL_FORMAT_BGRA}},
    };
    auto f = formats.find(format);
    if (f == formats.end()) throw bad_scene{"bad value for 'format': '" + format + "'"};
    ch.type = f->second.first;
    ch.pixel_format = f->second.second;
    const std::string via = attrs.count("via") ? attrs["via"] : "raw";
    if (via == "raw") {
        ch.via = via_kind::raw;
    } else if (via == "cv") {
        ch.via = via_kind::cv;
    } else if (via == "push") {
        ch.via = via_kind::push;
    } else if (via == "push-queue") {
        ch.via = via_kind::push_queue;
    } else {
        throw bad_scene{"bad value for 'via': '" + via + "'"};
    }
    if ((ch.via == via_kind::raw && ch.type == 0) || (ch.via != via_kind::raw && ch.pixel_format == 0)) {
        throw bad_scene{"format '" + format + "' cannot go via '" + via + "'"};
    }
    ch.width = number<int32_t>(required(attrs, "width", "channel"), "width", 1, k_max_size);
    ch.height = number<int32_t>(required(attrs, "height", "channel"), "height", 1, k_max_size);
    ch.buffer_width = ch.width;
    if (attrs.count("buffer_width")) {
        ch.buffer_width = number<int32_t>(attrs["buffer_width"], "buffer_width", ch.width, k_max_size);
    }
    if (attrs.count("rotation")) {
        ch.rotation = number<int32_t>(attrs["rotation"], "rotation", 0, 270);
        if (ch.rotation % 90 != 0) throw bad_scene{"bad value for 'rotation': '" + attrs["rotation"] + "'"};
    }
    if (attrs.count("par") && (!parse_float(attrs["par"].c_str(), &ch.par) || ch.par <= 0.0f)) {
        throw bad_scene{"bad number for 'par': '" + attrs["par"] + "'"};
    }
    if (attrs.count("black_from"))
        ch.black_from = number<int64_t>(attrs["black_from"], "black_from", 0, INT64_MAX);

    const size_t bw = static_cast<size_t>(ch.buffer_width), h = static_cast<size_t>(ch.height);
    const size_t cw = (bw + 1) / 2, chh = (h + 1) / 2;
    if (ch.type == VCONTEXT_BUFFER_RGB) {
        ch.frame_size = bw * h * 3;
    } else if (ch.type == VCONTEXT_BUFFER_YUV422) {
        ch.frame_size = cw * 4 * h;
    } else if (ch.pixel_format == PIXEL_FORMAT_BGRA) {
        ch.frame_size = bw * 4 * h;
    } else { // 4:2:0, three planes or two
        ch.frame_size = bw * h + 2 * cw * chh;
    }
    std::ifstream in(ch.file, std::ios::binary);
    if (!in) throw bad_scene{"cannot read '" + ch.file + "': " + strerror(errno)};
    ch.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ch.frame_count = ch.data.size() / ch.frame_size;
    if (ch.frame_count == 0) throw bad_scene{"'" + ch.file + "' holds no whole frame"};
    return ch;
}

// Frame k of a channel as a pixel buffer over the file's bytes: the picture
// is width pixels wide, its rows buffer_width pixels long.
c3_ref<pixel_buffer> frame_buffer(channel_def& ch, uint8_t* y) {
    const size_t bw = static_cast<size_t>(ch.buffer_width), h = static_cast<size_t>(ch.height);
    const size_t cw = (bw + 1) / 2, chh = (h + 1) / 2;
    c3_ref<pixel_buffer> pb;
    int32_t rc = 0;
    if (ch.pixel_format == PIXEL_FORMAT_Y420) {
        void* planes[3] = {y, y + bw * h, y + bw * h + cw * chh};
        const size_t rows[3] = {bw, cw, cw};
        rc = pixel_buffer_create_with_planar_bytes(ch.pixel_format, ch.width, ch.height, 3, planes, rows,
                                                   nullptr, nullptr, &pb);
    } else if (ch.pixel_format == PIXEL_FORMAT_420V || ch.pixel_format == PIXEL_FORMAT_420F) {
        void* planes[2] = {y, y + bw * h};
        const size_t rows[2] = {bw, 2 * cw};
        rc = pixel_buffer_create_with_planar_bytes(ch.pixel_format, ch.width, ch.height, 2, planes, rows,
                                                   nullptr, nullptr, &pb);
    } else {
        const size_t row = ch.pixel_format == PIXEL_FORMAT_BGRA ? 4 * bw : 4 * cw;
        rc = pixel_buffer_create_with_bytes(ch.pixel_format, ch.width, ch.height, y, row, nullptr, nullptr,
                                            &pb);
    }
    if (rc < 0) fprintf(stderr, "mix_render: cannot wrap frame of channel %d (%d)\n", ch.index, rc);
    return pb;
}

uint32_t colour(const std::string& text) {
    uint32_t v = 0;
    if (text.size() != 10 || text.compare(0, 2, "0x") != 0)
        throw bad_scene{"bad colour for 'bg': '" + text + "'"};
    const char* b = text.c_str() + 2;
    auto [p, ec] = std::from_chars(b, b + 8, v, 16);
    if (ec != std::errc() || p != b + 8) throw bad_scene{"bad colour for 'bg': '" + text + "'"};
    return v;
}

// <view channel="I"/>, <view image="URL" [bg]/> or
// <view text="T" [style="CSS"] [target="WxH"] [bg]/>.
void read_view(xmlNodePtr n, scene* sc) {
    auto va = attributes(n, {"channel", "image", "text", "style", "target", "bg"});
    const int kinds = static_cast<int>(va.count("channel") + va.count("image") + va.count("text"));
    if (kinds != 1) throw bad_scene{"<view> needs exactly one of 'channel', 'image' and 'text'"};
    if (va.count("channel")) {
        if (va.size() != 1) throw bad_scene{"<view channel> takes no other attribute"};
        sc->view_channel = number<int32_t>(va["channel"], "channel", 0, 10);
        return;
    }
    res_view v;
    if (va.count("bg")) v.bg = colour(va["bg"]);
    if (va.count("image")) {
        if (va.count("style") || va.count("target")) throw bad_scene{"<view image> takes only 'bg'"};
        v.image = va["image"];
    } else {
        v.is_text = true;
        v.text = va["text"];
        if (va.count("style")) v.style = va["style"];
        if (va.count("target")) {
            const std::string& t = va["target"];
            const size_t x = t.find('x');
            if (x == std::string::npos) throw bad_scene{"bad value for 'target': '" + t + "'"};
            const int32_t w = number<int32_t>(t.substr(0, x), "target", 1, k_max_size);
            const int32_t h = number<int32_t>(t.substr(x + 1), "target", 1, k_max_size);
            v.target = std::make_pair(static_cast<float>(w), static_cast<float>(h));
        }
    }
    sc->view_res = v;
}

// Draws the resource's entry with the "image" program at its pixel size,
// centred, blended as the overlay blends.
void draw_res(vcontext_mixer* me, const mixer_render::fbo& target, const vcontext_image* e) {
    const int32_t w = static_cast<int32_t>(std::lround(e->width));
    const int32_t h = static_cast<int32_t>(std::lround(e->height));
    const int32_t x0 = (target.width() - w) / 2, y0 = (target.height() - h) / 2;
    target.bind();
    glViewport(x0, target.height() - y0 - h, w, h);
    vcontext_shader* s = me->image_shader;
    glUseProgram(s->program);
    const bool premul = (e->alpha_flags & 3) == 3;
    glEnable(GL_BLEND);
    glBlendFuncSeparate(premul ? GL_ONE : GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    glUniform1i(vcontext_shader_uniform(s, VRES_SHADER_U_ALPHA_MODE), premul ? 2 : 1);
    glUniform1f(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MODULATION), 1.0f);
    glUniformMatrix4fv(vcontext_shader_uniform(s, VRES_SHADER_U_MVP_MATRIX), 1, GL_FALSE,
                       mixer_render::k_identity4);
    glUniformMatrix3fv(vcontext_shader_uniform(s, VRES_SHADER_U_TEX_MATRIX), 1, GL_FALSE, e->tex_matrix.m);
    vcontext_shader_bind_tex(s, &e->tex);
    mixer_render::draw_full_quad();
    glUseProgram(0);
    glDisable(GL_BLEND);
    target.bind();
    VCONTEXT_GL_CHECK();
}

scene read_scene(const std::string& path) {
    // No network, no entities, no DTD.
    xmlDocPtr doc =
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) throw bad_scene{"'" + path + "' is not a well-formed XML file"};
    struct doc_guard {
        xmlDocPtr d;
        ~doc_guard() { xmlFreeDoc(d); }
    } guard{doc};
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) throw bad_scene{"a DTD is not allowed"};
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || strcmp(reinterpret_cast<const char*>(root->name), "scene") != 0) {
        throw bad_scene{"the root element is not <scene>"};
    }
    scene sc;
    auto attrs = attributes(root, {"width", "height"});
    sc.width = number<int32_t>(required(attrs, "width", "scene"), "width", 1, k_max_size);
    sc.height = number<int32_t>(required(attrs, "height", "scene"), "height", 1, k_max_size);
    const std::string dir = folder_of(path);
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_COMMENT_NODE) continue;
        if (n->type == XML_TEXT_NODE) {
            for (const xmlChar* c = n->content; c != nullptr && *c != 0; ++c) {
                if (!isspace(*c)) throw bad_scene{"text inside <scene>"};
            }
            continue;
        }
        if (n->type != XML_ELEMENT_NODE) throw bad_scene{"unexpected node inside <scene>"};
        const std::string name = reinterpret_cast<const char*>(n->name);
        if (n->children != nullptr && name != "scene") {
            for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
                if (c->type == XML_ELEMENT_NODE) {
                    throw bad_scene{"unknown element <" +
                                    std::string(reinterpret_cast<const char*>(c->name)) + "> in <" + name +
                                    ">"};
                }
            }
        }
        if (name == "channel") {
            channel_def ch = read_channel(n, dir);
            if (sc.channels.count(ch.index))
                throw bad_scene{"channel " + std::to_string(ch.index) + " twice"};
            sc.channels[ch.index] = std::move(ch);
        } else if (name == "view") {
            if (sc.view_channel || sc.view_res) throw bad_scene{"more than one <view>"};
            read_view(n, &sc);
        } else if (name == "frame") {
            auto fa = attributes(n, {"ts"});
            sc.frame_ts.push_back(number<int64_t>(required(fa, "ts", "frame"), "ts", INT32_MIN, INT32_MAX));
        } else {
            throw bad_scene{"unknown element <" + name + ">"};
        }
    }
    if (!sc.view_channel && !sc.view_res) throw bad_scene{"the scene has no <view>"};
    return sc;
}

int usage(const char* why) {
    fprintf(stderr,
            "mix_render: %s\nusage: mix_render --scene FILE --frames N --out DIR [--start-ms T] [--period-ms "
            "P]\n",
            why);
    return k_bad_scene;
}

} // namespace

int main(int argc, char** argv) {
    std::string scene_path, out_dir;
    int64_t frames = -1, start_ms = 0, period_ms = 40;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--scene") {
            scene_path = v;
        } else if (a == "--out") {
            out_dir = v;
        } else if (a == "--frames") {
            if (!parse_int(v, &frames) || frames < 0 || frames > 1000000) return usage("bad --frames");
        } else if (a == "--start-ms") {
            if (!parse_int(v, &start_ms) || start_ms < INT32_MIN || start_ms > INT32_MAX)
                return usage("bad --start-ms");
        } else if (a == "--period-ms") {
            if (!parse_int(v, &period_ms) || period_ms < 0 || period_ms > INT32_MAX)
                return usage("bad --period-ms");
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (scene_path.empty() || out_dir.empty() || frames < 0)
        return usage("--scene, --frames and --out are required");

    scene sc;
    try {
        sc = read_scene(scene_path);
        if (!sc.frame_ts.empty() && static_cast<int64_t>(sc.frame_ts.size()) != frames) {
            throw bad_scene{"--frames " + std::to_string(frames) + " but the scene has " +
                            std::to_string(sc.frame_ts.size()) + " <frame> elements"};
        }
        if (sc.frame_ts.empty() && frames > 0 && start_ms + (frames - 1) * period_ms > INT32_MAX) {
            throw bad_scene{"the time of the last frame is too large"};
        }
    } catch (const bad_scene& e) {
        fprintf(stderr, "mix_render: bad scene: %s\n", e.what.c_str());
        return k_bad_scene;
    }
    if (mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "mix_render: cannot make '%s': %s\n", out_dir.c_str(), strerror(errno));
        return 1;
    }

    c3_ref<vcontext> ctx = vcontext_create();
    vcontext_mixer* me = vcontext_mixer_of(ctx.get());
    vgl_context render = vgl_context_create(me->gl_context_factory, me->native_context);
    vgl_context_make_current(render);
    auto view = c3_ref<vinput>::adopt(new vinput());
    view->input_index = sc.view_channel ? *sc.view_channel : -1;
    view->output_sync_mode = true;
    me->connect(ctx.get(), view.get());

    c3_ref<vres> res;
    if (sc.view_res) {
        const res_view& v = *sc.view_res;
        c3_ref<vres_def> def;
        float target[2] = {static_cast<float>(sc.width), static_cast<float>(sc.height)};
        if (v.is_text) {
            c3_ref<vres_text_def> d = vres_text_def_create();
            vres_text_def_set_content(d.get(), v.text.c_str());
            if (v.style) vres_def_set_style(d.get(), v.style->c_str());
            if (v.target) {
                target[0] = v.target->first;
                target[1] = v.target->second;
            }
            def = d;
        } else {
            c3_ref<vres_image_def> d = vres_image_def_create();
            vres_image_def_set_src(d.get(), v.image.c_str());
            def = d;
        }
        res = vcontext_acquire_res(ctx.get(), def.get(), target, nullptr);
        auto* e = static_cast<vcontext_image*>(res->_res_obj.load());
        printf("res %s %dx%d alpha=%d\n", v.is_text ? "text" : "image",
               e != nullptr ? static_cast<int>(std::lround(e->width)) : 0,
               e != nullptr ? static_cast<int>(std::lround(e->height)) : 0,
               e != nullptr ? e->alpha_flags : 0);
        fflush(stdout);
    }

    // The pushable sinks, given the frame info before their first frame.
    std::map<int32_t, c3_ref<vcontext_pushable>> sinks;
    for (auto& [index, ch] : sc.channels) {
        if (ch.test || (ch.via != via_kind::push && ch.via != via_kind::push_queue)) continue;
        c3_ref<dispatch_queue> q;
        if (ch.via == via_kind::push_queue) q = dispatch_queue_create("mix_render push");
        c3_ref<vcontext_pushable> p = vcontext_pushable_create(ctx.get(), index, q.get());
        p->begin(p.get());
        p->set_frame_info(p.get(), ch.rotation, static_cast<float>(ch.width) * ch.par,
                          static_cast<float>(ch.height));
        sinks[index] = p;
    }
    // Waits until a sink's queue has run what was put on it.
    auto settle = [](vcontext_pushable* p) {
        if (p->_queue) dispatch_sync(p->_queue.get(), [] {});
    };

    int rc = 0;
    {
        mixer_render::fbo target(sc.width, sc.height);
        for (int64_t k = 0; k < frames; ++k) {
            const int64_t ts =
                sc.frame_ts.empty() ? start_ms + k * period_ms : sc.frame_ts[static_cast<size_t>(k)];
            vcontext_set_time(ctx.get(), static_cast<int32_t>(ts));
            for (auto& [index, ch] : sc.channels) {
                if (ch.test) {
                    vcontext_provide_test_frame(ctx.get(), index);
                    continue;
                }
                vcontext_pushable* sink = sinks.count(index) ? sinks[index].get() : nullptr;
                if (ch.black_from && k >= *ch.black_from) {
                    if (sink == nullptr) {
                        vcontext_provide_black_frame(ctx.get(), index);
                    } else if (k == *ch.black_from) {
                        sink->end(sink);
                        settle(sink);
                    }
                    continue;
                }
                uint8_t* y = &ch.data[static_cast<size_t>(k) % ch.frame_count * ch.frame_size];
                if (ch.via != via_kind::raw) {
                    c3_ref<pixel_buffer> pb = frame_buffer(ch, y);
                    if (!pb) {
                        rc = 1;
                        continue;
                    }
                    if (sink != nullptr) {
                        sink->push_native_frame(sink, ts * 1000, pb.get());
                        settle(sink);
                    } else {
                        vcontext_provide_cv_frame(ctx.get(), index, ch.rotation, pb.get(),
                                                  static_cast<float>(ch.width) * ch.par,
                                                  static_cast<float>(ch.height));
                    }
                    continue;
                }
                const vcontext_frame_info info{ch.type,  ch.par,    ch.buffer_width,
                                               ch.width, ch.height, ch.rotation};
                const size_t luma = static_cast<size_t>(ch.buffer_width) * ch.height;
                const size_t chroma = static_cast<size_t>((ch.buffer_width + 1) / 2) * ((ch.height + 1) / 2);
                const uint8_t* cb = ch.type == VCONTEXT_BUFFER_YUV420P ? y + luma : nullptr;
                const uint8_t* cr = ch.type == VCONTEXT_BUFFER_YUV420P ? y + luma + chroma : nullptr;
                vcontext_provide_frame(ctx.get(), index, k == 0 ? &info : nullptr, y, cb, cr);
            }
            target.bind();
            if (sc.view_res) {
                const uint32_t bg = sc.view_res->bg;
                glClearColor(((bg >> 24) & 0xff) / 255.0f, ((bg >> 16) & 0xff) / 255.0f,
                             ((bg >> 8) & 0xff) / 255.0f, (bg & 0xff) / 255.0f);
                glClear(GL_COLOR_BUFFER_BIT);
                auto* e = static_cast<vcontext_image*>(res->_res_obj.load());
                if (e != nullptr) draw_res(me, target, e);
            } else {
                glClearColor(0, 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT);
                mixer_render::draw_tex(me, target, view->input_tex, view->input_tex_matrix);
            }
            std::vector<uint8_t> rgb = target.read_rgb();
            char name[32];
            snprintf(name, sizeof name, "/frame-%04lld.png", static_cast<long long>(k));
            const std::string path = out_dir + name;
            if (!mixer_render::write_png(path, sc.width, sc.height, rgb)) {
                fprintf(stderr, "mix_render: cannot write '%s'\n", path.c_str());
                rc = 1;
                break;
            }
            printf("frame %lld %lld %dx%d %s\n", static_cast<long long>(k), static_cast<long long>(ts),
                   sc.width, sc.height, path.c_str());
            fflush(stdout);
        }
    }
    sinks.clear();
    me->disconnect(ctx.get(), view.get());
    view.reset();
    res.reset();
    // The release step runs on the loading queue: let it finish first.
    dispatch_sync(me->_res_queue.get(), [] {});
    vgl_context_clear_current();
    vgl_context_release(render);
    ctx.reset();
    // Releasing the context ends its loading queue's thread; that thread
    // must be gone before the process's exit handlers tear the libraries
    // down under it.
    if (!tdu_runtime_stop()) rc = rc != 0 ? rc : 1;
    return rc;
}
