// mlib_dump --media-dir DIR [--resolve MID]... [--signature PATH]...
//
// Loads DIR with the media library and prints, one line each:
//   entry path=<path> mid=<mid> gid=<gid or -> type=<n> channel=<n> leader=<0|1>
//   resolve mid=<mid> url=<file URL or none>
//   signature path=<path> crc=<8 hex digits>   (or error=<code>)
// so that outside tools can judge the library. "mid:" URLs are resolved
// through holders, as the file-transfer peers do; a link may lead only to a
// file inside DIR. An entry without MID prints mid=-.
#include "foundation/dispatch.hpp"
#include "library/mlib.hpp"
#include "library/url_resolver.hpp"
#include "support/tool_help.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kLimitNs = 60 * NSEC_PER_SEC;

int usage() {
    fprintf(stderr, "usage: mlib_dump --media-dir DIR [--resolve MID]... [--signature PATH]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    std::string dir;
    std::vector<std::string> mids, signatures;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--media-dir")
            dir = argv[++i];
        else if (a == "--resolve")
            mids.push_back(argv[++i]);
        else if (a == "--signature")
            signatures.push_back(argv[++i]);
        else
            return usage();
    }
    if (dir.empty()) return usage();
    dispatch_main_init();

    c3_ref<_mlib> lib = mlib_create();
    const char* paths[] = {dir.c_str()};
    flib_set_path_list(lib.get(), paths, 1);
    mlib_rescan(lib.get());
    bool idle = false;
    mlib_invoke_when_idle(
        lib.get(), [](void* ctx) { *static_cast<bool*>(ctx) = true; }, &idle);
    if (!dispatch_main_run_until([&] { return idle; }, kLimitNs)) {
        fprintf(stderr, "mlib_dump: the library did not settle\n");
        return 1;
    }
    mlib_enum_media(
        lib.get(),
        [](_mlib_media* m, void*) {
            printf("entry path=%s mid=%s gid=%s type=%d channel=%d leader=%d\n", m->path,
                   m->mid ? m->mid : "-", m->group_id ? m->group_id : "-", m->type, m->angle - 1,
                   m->leader ? 1 : 0);
        },
        nullptr);

    c3_ref<url_resolver_mlib> resolver = url_resolver_mlib_create();
    c3_ref<url_resolver_list> root = url_resolver_list_create();
    url_resolver_list_add(root.get(), resolver.get());
    url_resolver_mlib_attach(resolver.get(), lib.get());
    for (const std::string& mid : mids) {
        c3_ref<c3_string> url = mlib_create_mid_url(mid.c_str());
        c3_ref<url_holder> holder = root->create_holder(url.get());
        bool done = false;
        holder->invoke_when_resolved(dispatch_get_main_queue(), &done,
                                     [](void* ctx) { *static_cast<bool*>(ctx) = true; });
        if (!dispatch_main_run_until([&] { return done; }, kLimitNs)) {
            fprintf(stderr, "mlib_dump: %s did not resolve\n", mid.c_str());
            return 1;
        }
        c3_ref<c3_string> result = holder->get_resolved_url();
        printf("resolve mid=%s url=%s\n", mid.c_str(), result ? result->buf : "none");
    }
    url_resolver_mlib_detach(resolver.get(), lib.get());

    for (const std::string& path : signatures) {
        uint32_t crc = 0;
        int32_t rv = mlib_file_signature_lite(path.c_str(), &crc);
        if (rv == 0)
            printf("signature path=%s crc=%08" PRIx32 "\n", path.c_str(), crc);
        else
            printf("signature path=%s error=%d\n", path.c_str(), rv);
    }
    fflush(stdout);
    mlib_set_auto_detection_enabled(lib.get(), false);
    dispatch_main_run_until([&] { return !mlib_is_processing(lib.get()); }, kLimitNs);
    return 0;
}
