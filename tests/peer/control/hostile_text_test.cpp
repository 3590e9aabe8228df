// Every decoder of the control texts takes whatever a peer sends: hostile
// texts, every cut of a valid text, and random corruptions of valid texts.
// Nothing here checks values; the run (also under the sanitizers) checks
// that no decoder reads outside its range, crashes or hangs.

#include "ctl_test_util.hpp"
#include "support/ctl_decode_all.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Feeds three kinds of input to ctl_decode_all: the fixed list from hostile_texts, every prefix of
// the valid texts below, and randomly edited copies of them. The valid texts are the seed for the
// last two tests, so a new key or nesting form is cut and corrupted only once it appears here.
// Neighbouring literals without a comma between them form one text.
std::vector<std::string> valid_texts() {
    return {
        "f(m=a,s,l,m,poi,swl,lwl),e(m=a,s,l,m(ap=1.8,16;iso=50,3200;time=0.0001,1),f,bias(bias=-2,2),poi),"
        "wb(m=a,s,l,tt(temp=2000,8000;tint=-150,150),gc,f),torch(m=onoff,dim,tally),stab(m=off,std;lat=0.1)",
        "poi=0.25,0.75;fl=0.5;eap=2.8;eiso=400;etime=0.01;ebias=-1.5;wbtemp=5600;wbtint=10;torchl=0.7;"
        "fm1=s;fm2=lwl;em1=f;em2=bon;wbm1=tt;stabm1=std;stabm2=ok;torchm1=dim;now;seq=200",
        "poi=0.25,0.75;torch=0.01t;fm=mt;em=f;wbm=l;stab=y;now;seq=0x20",
        "igain=0.5;seq=3",
        "ch,g,ch,ch",
        "ps,ts,z(fmax=6;rmax=2),zr",
        "z=2.5;zr=-1",
        "free=1.5GiB;used=500B",
        "level=0.83;state=p",
        "ddrot=270",
        "v=1;pos=front;srot=90;size=1920x1080;vfr=ntsc30;a=1;asr=48000",
        "name=x\\;y;mid=1;gid=2;fmt=seg;venc=avc;vbr=4000000;vbrsm=e;vfi=0.5;vgd=2;aenc=aac;abr=128000",
        "video(size=640x480,1280x720;pos=front,back;ds=r+,i1-4;rec=1;reclat=0.2),audio,msrc,"
        "srot(det=1;m=1;c=0;m.back=-1;c.back=90;m.front=1;c.front=270),"
        "vstream(size=1920x1080;qmode=hq;vfr=30,60;ds=r;enc=vp8,avc)",
    };
}

TEST(control_texts, HostileTexts) {
    // The size is passed along because one of the texts contains a zero byte, where a C string
    // would end early.
    for (const std::string& t : hostile_texts())
        ctl_decode_all(t.data(), t.size());
}

TEST(control_texts, EveryCutOfAValidText) {
    for (const std::string& t : valid_texts()) {
        // Includes n = 0 and the full length, so the empty and the uncut text are covered too.
        for (size_t n = 0; n <= t.size(); n++)
            ctl_decode_all(t.data(), n);
    }
}

TEST(control_texts, CorruptedTexts) {
    // The fixed seed makes every run produce the same texts, so a failure can be repeated.
    std::mt19937 rng(20261214);
    const char alphabet[] = "=;,()\\x.0-9eE+ntsc\xff\x01 ";
    const std::vector<std::string> texts = valid_texts();
    for (int round = 0; round < 3000; round++) {
        std::string t = texts[rng() % texts.size()];
        int edits = 1 + static_cast<int>(rng() % 6);
        // The check for an empty text has to stay: erasing can remove everything, and rng() % 0
        // would be undefined.
        for (int e = 0; e < edits && !t.empty(); e++) {
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            case 0:
                // The - 1 leaves out the terminating zero of the alphabet.
                t[at] = alphabet[rng() % (sizeof alphabet - 1)];
                break;
            case 1:
                // Removes one to four characters; erase stops at the end of the string if fewer
                // remain.
                t.erase(at, 1 + rng() % 4);
                break;
            default:
                t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            }
        }
        ctl_decode_all(t.data(), t.size());
    }
}

} // namespace
