/*
 * Tests the interface objects that media stages call each other through: sets of function slots
 * plus one counted reference to an owner holding the state. The first part pushes pixel buffers
 * through the adapter that turns a native frame into a raw plane call. The next part checks the
 * owner rules on six interfaces and the initial state of the encoder and decoder bases. The last
 * follows plugs from pending to current in a pullable's slot set, using a shared log of attach,
 * detach and free.
 */
#include "media/mflow/mflow.hpp"

#include "platform/pixel_buffer.hpp"
#include "support/tdu_log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- the frame adapter --------------------------------------------------------
struct raw_call {
    int64_t pts;
    int layout, stride;
    // Only compared as addresses; the pixel buffer is already unlocked when the test looks at
    // them.
    uint8_t *p0, *p1, *p2;
};

// A raw-only implementer: its state lives in its owner, as the slots reach it.
struct raw_sink : c3_obj {
    std::vector<raw_call> calls;
};

c3_ref<mflow_vpushable> _raw_only(raw_sink* sink) {
    auto p = mflow_vpushable_create();
    mflow_vpushable_set_owner(p.get(), sink);
    p->push_raw_frame = [](mflow_vpushable* self, int64_t pts, int layout, int stride, uint8_t* a, uint8_t* b,
                           uint8_t* c) {
        static_cast<raw_sink*>(self->owner.get())->calls.push_back({pts, layout, stride, a, b, c});
    };
    // The adapter works out the planes and calls push_raw_frame on the same object, so an
    // implementer that knows only raw frames can take native ones.
    p->push_native_frame = mflow_vpushable_push_native_as_raw;
    return p;
}

c3_ref<pixel_buffer> _buffer(uint32_t format, int w, int h) {
    c3_ref<pixel_buffer> pb;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(pixel_buffer_create(format, w, h, &pb), 0);
    return pb;
}

// A 420v buffer passes only with exactly two planes. With one or three it is dropped silently, and
// with zero it is dropped with a message giving the format as a number. The other rejected formats
// are printed as four characters. Messages are compared whole, including the newline.
TEST(mflow_vpushable, NativeAsRawAdapterFormatCases) {
    struct row {
        const char* name;
        uint32_t format;
        int plane_count_override; // -1: as made
        int layout;               // 0: no push
        std::string printed;
    } rows[] = {
        {"2vuy", PIXEL_FORMAT_2VUY, -1, 2, ""},
        {"420v bi-planar", PIXEL_FORMAT_420V, -1, 1, ""},
        {"420v one plane", PIXEL_FORMAT_420V, 1, 0, ""},
        {"420v three planes", PIXEL_FORMAT_420V, 3, 0, ""},
        {"420v not planar", PIXEL_FORMAT_420V, 0, 0,
         "ingore frame with format type " + std::to_string(PIXEL_FORMAT_420V) + "\n"},
        {"420f", PIXEL_FORMAT_420F, -1, 0, "venc: ignore frame with unsupported format type 420f\n"},
        {"BGRA", PIXEL_FORMAT_BGRA, -1, 0, "venc: ignore frame with unsupported format type BGRA\n"},
        {"y420", PIXEL_FORMAT_Y420, -1, 0, "venc: ignore frame with unsupported format type y420\n"},
    };
    for (const auto& r : rows) {
        auto sink = c3_ref<raw_sink>::adopt(new raw_sink());
        auto p = _raw_only(sink.get());
        auto pb = _buffer(r.format, 64, 48);
        // Buffers of shapes the platform can report for foreign pictures.
        if (r.plane_count_override >= 0) pb->plane_count = r.plane_count_override;
        tdu_log_capture_start();
        p->push_native_frame(p.get(), 1234, pb.get());
        EXPECT_EQ(tdu_log_capture_take(), r.printed) << r.name;
        // Applies to the rejected rows too, so an early return in the adapter must not leave the
        // buffer locked.
        EXPECT_EQ(pb->lock_count.load(), 0) << r.name; // locked and unlocked
        if (r.layout == 0) {
            EXPECT_TRUE(sink->calls.empty()) << r.name;
            continue;
        }
        ASSERT_EQ(sink->calls.size(), 1u) << r.name;
        const auto& c = sink->calls[0];
        EXPECT_EQ(c.pts, 1234);
        EXPECT_EQ(c.layout, r.layout);
        // In layout 2 the three pointers go into one packed plane, offset by 1, 0 and 2 bytes, and
        // share its row stride. In layout 1 they are the two planes of the buffer, the stride is
        // that of plane 0 and the third pointer is null.
        if (r.layout == 2) {
            uint8_t* base = pixel_buffer_get_base_address(pb.get());
            EXPECT_EQ(c.stride, static_cast<int>(pixel_buffer_get_bytes_per_row(pb.get())));
            EXPECT_EQ(c.p0, base + 1); // first luma byte of U Y0 V Y1
            EXPECT_EQ(c.p1, base);
            EXPECT_EQ(c.p2, base + 2);
        } else {
            EXPECT_EQ(c.stride, static_cast<int>(pixel_buffer_get_bytes_per_row_of_plane(pb.get(), 0)));
            EXPECT_EQ(c.p0, pixel_buffer_get_base_address_of_plane(pb.get(), 0));
            EXPECT_EQ(c.p1, pixel_buffer_get_base_address_of_plane(pb.get(), 1));
            EXPECT_EQ(c.p2, nullptr);
        }
    }
}

// ---- owners and bare objects ---------------------------------------------------
struct counted : c3_obj {
    // Points at the test's counter, which goes up on construction and down on destruction, so it
    // tells how many objects exist.
    int* alive;
    explicit counted(int* a) : alive(a) { ++*alive; }
    ~counted() override { --*alive; }
};

// Takes the interface by value and needs the only reference to it, as otherwise the reset at the
// end would not destroy it. Callers therefore move theirs in.
template <typename T, typename F> void _owner_rules(c3_ref<T> p, F set_owner) {
    int alive = 0;
    auto* a = new counted(&alive);
    auto* b = new counted(&alive);
    set_owner(p.get(), a);
    set_owner(p.get(), a); // the same owner twice: one reference
    // One reference from new and one from the interface. Without a check for the same owner the
    // second call could leave 3.
    EXPECT_EQ(a->ref_count.load(), 2);
    set_owner(p.get(), b); // the old owner is released
    EXPECT_EQ(a->ref_count.load(), 1);
    EXPECT_EQ(b->ref_count.load(), 2);
    // a has only the test's reference left and dies here, while b goes from 2 to 1, so alive drops
    // from 2 to 1.
    c3_release(a);
    c3_release(b);
    EXPECT_EQ(alive, 1); // b lives on in the interface
    set_owner(p.get(), nullptr);
    EXPECT_EQ(alive, 0);
    auto* c = new counted(&alive);
    set_owner(p.get(), c);
    // The interface now has the only reference to c, so the reset must bring alive back to 0.
    c3_release(c);
    p.reset(); // the interface's teardown releases its owner
    EXPECT_EQ(alive, 0);
}

TEST(mflow_interfaces, BareObjectsHaveNoSlotsAndKeepOneReferenceToTheirOwner) {
    auto pcm = mflow_pcm_pushable_create();
    EXPECT_TRUE(!pcm->begin && !pcm->push_pcm && !pcm->end && !pcm->owner);
    EXPECT_STREQ(pcm->clazz->name, "mflow_pcm_pushable");
    EXPECT_EQ(pcm->clazz->super_class, nullptr);
    auto v = mflow_vpushable_create();
    EXPECT_TRUE(!v->begin && !v->set_frame_info && !v->set_time_base && !v->push_raw_frame &&
                !v->push_native_frame && !v->end);
    // A zero timescale and denominator mean that no conversion is set yet, so the fields must be
    // filled before anything divides by them.
    EXPECT_EQ(v->time_conv.timescale, 0);
    EXPECT_EQ(v->time_conv.ratio.denom, 0);
    EXPECT_EQ(v->clazz->super_class, &c3_obj_class); // the only interface naming a parent
    auto n = mflow_nalu_pushable_create();
    EXPECT_TRUE(!n->begin && !n->frame_start && !n->push_nalu && !n->push_frame && !n->end);
    auto aac = mflow_aac_pushable_create();
    EXPECT_TRUE(!aac->begin && !aac->start && !aac->push && !aac->end);
    auto vu = mflow_vumeter_create();
    ASSERT_TRUE(vu);
    EXPECT_FALSE(vu->set_level);
    auto pull = mflow_pcm_pullable_create();
    EXPECT_TRUE(!pull->reserved && !pull->begin && !pull->pull && !pull->end);

    _owner_rules(std::move(pcm), mflow_pcm_pushable_set_owner);
    _owner_rules(std::move(v), mflow_vpushable_set_owner);
    _owner_rules(std::move(n), mflow_nalu_pushable_set_owner);
    _owner_rules(std::move(aac), mflow_aac_pushable_set_owner);
    _owner_rules(std::move(vu), mflow_vumeter_set_owner);
    _owner_rules(std::move(pull), mflow_pcm_pullable_set_owner);
}

TEST(mflow_interfaces, EncoderAndDecoderBases) {
    mflow_venc enc;
    EXPECT_EQ(enc.set_control_value, nullptr);
    EXPECT_EQ(enc.push_native_frame, nullptr);
    EXPECT_STREQ(enc.clazz->name, "mflow_venc");
    mflow_aenc aenc;
    EXPECT_EQ(aenc.push_pcm, nullptr);

    // Created on the heap and adopted, unlike the encoders above, because the test needs to
    // destroy it at a chosen point and see its info released.
    auto d = c3_ref<mflow_vdec>::adopt(new mflow_vdec());
    EXPECT_EQ(d->pixel_aspect_ratio, 0.0f);
    EXPECT_FALSE(d->info);
    auto info = mflow_vdec_info_create();
    EXPECT_FALSE(info->updated.load());
    EXPECT_EQ(info->width, 0);
    mflow_vdec_set_info(d.get(), info.get());
    // One reference is the test's and one the decoder's; setting null or destroying the decoder
    // gives the second back.
    EXPECT_EQ(info->ref_count.load(), 2);
    mflow_vdec_set_info(d.get(), nullptr);
    EXPECT_EQ(info->ref_count.load(), 1);
    mflow_vdec_set_info(d.get(), info.get());
    d.reset();
    EXPECT_EQ(info->ref_count.load(), 1);
}

// ---- plug set -----------------------------------------------------------------
std::vector<std::string>* g_plug_log;

struct test_plug : mflow_plug {
    std::string name;
    explicit test_plug(std::string n) : name(std::move(n)) {
        // Adds " no words" if either of the two word pointers is null, so the plain "attach b"
        // expected below also proves that both were passed.
        attach = [](mflow_plug* p, uintptr_t* a, uintptr_t* b, void*) {
            g_plug_log->push_back("attach " + static_cast<test_plug*>(p)->name + (a && b ? "" : " no words"));
        };
        detach = [](mflow_plug* p, int32_t position, bool, void*) {
            g_plug_log->push_back("detach " + static_cast<test_plug*>(p)->name + " " +
                                  std::to_string(position));
        };
    }
    ~test_plug() override { g_plug_log->push_back("free " + name); }
};

TEST(mflow_pcm_pullable, PlugSetCommitsPendingEntries) {
    std::vector<std::string> log;
    g_plug_log = &log;
    auto pull = mflow_pcm_pullable_create();
    auto* a = new test_plug("a");
    auto* b = new test_plug("b");
    auto* c = new test_plug("c");

    // Positions 0 to 2 are used below; 3 and -1 fall outside, and the unchanged count shows that
    // no reference was taken.
    mflow_pcm_pullable_set_plug(pull.get(), 3, a); // ignored
    mflow_pcm_pullable_set_plug(pull.get(), -1, a);
    EXPECT_EQ(a->ref_count.load(), 1);
    mflow_slot_set_commit(&pull->plugs, 0, true, nullptr); // nothing pending
    EXPECT_TRUE(log.empty());

    mflow_pcm_pullable_set_plug(pull.get(), 1, a);
    // a was still pending and had never been attached, so it is released without a detach and
    // leaves no trace in the log.
    mflow_pcm_pullable_set_plug(pull.get(), 1, b); // replaces a, which is released
    EXPECT_EQ(a->ref_count.load(), 1);
    // Moves the pending plug to current and clears the pending entry. With true the plug's attach
    // and detach are called; with false the entries change silently.
    mflow_slot_set_commit(&pull->plugs, 1, true, nullptr);
    EXPECT_EQ(pull->plugs.current[1], b);
    EXPECT_EQ(pull->plugs.pending[1].load(), nullptr);

    mflow_pcm_pullable_set_plug(pull.get(), 1, c);
    mflow_slot_set_commit(&pull->plugs, 1, true, nullptr); // b detached and released, c attached last
    mflow_pcm_pullable_set_plug(pull.get(), 1, nullptr);
    // Removal needs its own marker, because a null pending entry already means that there is
    // nothing to commit.
    EXPECT_EQ(pull->plugs.pending[1].load(), mflow_slot_removal_marker);
    mflow_slot_set_commit(&pull->plugs, 1, false, nullptr); // empties without any call
    EXPECT_EQ(pull->plugs.current[1], nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"attach b", "detach b 1", "attach c"}));
    EXPECT_EQ(b->ref_count.load(), 1);
    EXPECT_EQ(c->ref_count.load(), 1); // only the test's reference is left
    // This destroys c and logs "free c", which the clear below discards.
    c3_release(c);

    // Destruction releases pending plugs and current plugs.
    log.clear();
    mflow_pcm_pullable_set_plug(pull.get(), 0, a);
    mflow_slot_set_commit(&pull->plugs, 0, false, nullptr);
    mflow_pcm_pullable_set_plug(pull.get(), 2, b);
    // Leaves the removal marker pending at destruction, where it must not be released as if it
    // were a plug.
    mflow_pcm_pullable_set_plug(pull.get(), 1, nullptr);
    c3_release(a);
    c3_release(b);
    // The set now has the last references, a as current and b as pending, and committing a with
    // false logged no attach.
    EXPECT_TRUE(log.empty());
    pull.reset();
    // Pending plugs go before current ones, so b is freed ahead of a although its position is
    // higher. No detach is called for a.
    EXPECT_EQ(log, (std::vector<std::string>{"free b", "free a"}));
}

} // namespace
