/*
 * Wraps the C-style media library and URL resolver calls in C++ classes that speak std::string,
 * std::optional and std::function. Texts the library hands out on the heap go through _take, which
 * copies and frees them, and a null text becomes an empty optional. Observers reach the library
 * through Delegate bridges that MediaLibraryW owns and must unregister before it lets them go. The
 * shared wrapper is made once on first use and dropped by a runtime stop hook, after which it can
 * be made again. Callbacks travel as heap copies of a std::function, freed by the trampoline that
 * runs them.
 */
#include "library/media_library_apl.hpp"

#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Takes ownership of heap, which must come from malloc or be null: the text is copied, then freed
// here, so the caller must not touch the pointer again.
std::optional<std::string> _take(char* heap) {
    if (!heap) return std::nullopt;
    std::string s = heap;
    free(heap);
    return s;
}

// Copies the text out, so the result stays valid after the reference is gone. A null reference and
// a string without a buffer both give nullopt.
std::optional<std::string> _text_of(const c3_ref<c3_string>& s) {
    if (!s || !s->buf) return std::nullopt;
    return std::string(s->buf);
}

// An absent URL becomes a null reference, whose get() passes null on to the resolver functions. An
// empty but present URL still makes a string object.
c3_ref<c3_string> _string_of(const std::optional<std::string>& url) {
    return url ? c3_string_create(url->c_str()) : nullptr;
}

// Works on the text alone and does not look at the disk, so symbolic links stay as they are.
// "/a/./b/../c/" becomes "/a/c"; the size test keeps the root "/" from being stripped to nothing.
std::string _standardized(const std::string& path) {
    std::string s = std::filesystem::path(path).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The labels' keys; each label is fetched once, by its first caller.
const char* const _label_keys[] = {"media-lib.text.Journal", "media-lib.text.Angle", "media-lib.text.Audio",
                                   "media-lib.text.Part"};
// Must equal the number of keys above: it sizes both the once flags and the storage in _label.
constexpr int LABEL_COUNT = 4;

// Gives a pointer into static storage, so callers neither free it nor see it move. Each index has
// its own once flag, so fetching one label does not fetch the others. The index must be 0 to
// LABEL_COUNT - 1, as it is not checked here.
const char* _label(int index) {
    static tdu_once once[LABEL_COUNT];
    static char storage[LABEL_COUNT][32];
    tdu_once_run(once[index], [&] {
        char* text = tdu_apl_localized_string(_label_keys[index]);
        // A missing resource is stored as an empty label, so callers get a valid C string and not
        // null.
        _mlib_copy_label(text ? text : "", storage[index]);
        free(text);
    });
    return storage[index];
}

} // namespace

// Bridges the library's observer record to an observer object held weakly.
class MediaLibraryW::Delegate {
  public:
    // The record stores this as its context, so a bridge must stay at one address while it is
    // registered; addDelegate therefore makes it on the heap and shares it by pointer. Each
    // callback locks the weak pointer first: an observer that is gone is skipped silently, and one
    // that is alive is kept alive until its method returns.
    explicit Delegate(const std::shared_ptr<MediaLibraryDelegateW>& d)
        : _delegate(d), _delegate_addr(d.get()) {
        _native_delegate.ctx = this;
        _native_delegate.add_media = [](void* ctx, _mlib_media* m) {
            if (auto d = static_cast<Delegate*>(ctx)->_delegate.lock()) d->mlibAddMedia(m);
        };
        _native_delegate.remove_media = [](void* ctx, _mlib_media* m) {
            if (auto d = static_cast<Delegate*>(ctx)->_delegate.lock()) d->mlibRemoveMedia(m);
        };
        _native_delegate.rename_media = [](void* ctx, _mlib_media* m) {
            if (auto d = static_cast<Delegate*>(ctx)->_delegate.lock()) d->mlibRenameMedia(m);
        };
        _native_delegate.add_group = [](void* ctx, _mlib_media* m) {
            if (auto d = static_cast<Delegate*>(ctx)->_delegate.lock()) d->mlibAddGroup(m);
        };
        _native_delegate.remove_group = [](void* ctx, _mlib_media* m) {
            if (auto d = static_cast<Delegate*>(ctx)->_delegate.lock()) d->mlibRemoveGroup(m);
        };
        _native_delegate.rename_group = [](void* ctx, _mlib_media* a, _mlib_media* b) {
            if (auto d = static_cast<Delegate*>(ctx)->_delegate.lock()) d->mlibRenameGroup(a, b);
        };
    }
    ~Delegate() {
        std::shared_ptr<MediaLibraryDelegateW> d = _delegate.lock();
        TDU_ASSERT(d == nullptr || d.get() == _delegate_addr);
    }

    std::weak_ptr<MediaLibraryDelegateW> _delegate;
    // Kept beside the weak pointer because it still identifies the observer once that has expired,
    // for instance when an observer removes itself in its own destructor.
    const MediaLibraryDelegateW* _delegate_addr; // identity only, never dereferenced
    _mlib_delegate _native_delegate;
};

// ---- MediaLibraryW ----------------------------------------------------------------------

namespace {
// The once flag and the pointer change together: the pointer is set inside the once block and
// cleared before the flag is reset.
tdu_once _shared_w_once;
std::shared_ptr<MediaLibraryW>* _shared_w = nullptr;

// Does nothing when the wrapper was never made. Otherwise it drops only this one reference, so
// callers still holding the shared_ptr keep the wrapper alive. Resetting the flag last lets a
// later sharedInstance() build a new wrapper and not dereference the null pointer.
bool _shared_w_stop() {
    if (!_shared_w_once.done.load()) return true;
    delete _shared_w;
    _shared_w = nullptr;
    tdu_once_reset(_shared_w_once);
    return true;
}

// Has a stop hook but no start hook, since the wrapper is made on demand by sharedInstance().
tdu_runtime_service _shared_w_service = {"media library wrapper", TDU_RUNTIME_RANK_LIBRARY + 30, nullptr,
                                         _shared_w_stop};
tdu_runtime_registration _shared_w_registration(&_shared_w_service);
} // namespace

std::shared_ptr<MediaLibraryW> MediaLibraryW::sharedInstance() {
    // Made by its first caller on the main thread and kept until the
    // runtime stops. Its users (the sources looking media up to delete them)
    // need the whole folder: the first use makes the shared library scan and
    // watch it.
    tdu_once_run(_shared_w_once, [] {
        // Retains the shared library, so the wrapper holds a reference of its own, which its
        // destructor gives back.
        auto w =
            std::shared_ptr<MediaLibraryW>(new MediaLibraryW(c3_ref<::_mlib>::retain(mlib_get_shared())));
        // Auto-detection already being on is taken as a sign that somebody has started the
        // library, and no second scan is asked for.
        if (!w->autoDetectionEnabled()) {
            w->setAutoDetectionEnabled(true);
            w->rescan();
        }
        _shared_w = new std::shared_ptr<MediaLibraryW>(std::move(w));
    });
    return *_shared_w;
}

// An absent argument gives nullopt without a call to the library, here and in midFromURL.
std::optional<std::string> MediaLibraryW::urlFromMID(const std::optional<std::string>& mid) {
    return mid ? _take(mlib_url_from_mid(mid->c_str())) : std::nullopt;
}

std::optional<std::string> MediaLibraryW::midFromURL(const std::optional<std::string>& url) {
    return url ? _take(mlib_mid_from_url(url->c_str())) : std::nullopt;
}

// ext is optional: when absent, null is passed to the library, which is different from passing an
// empty extension.
std::optional<std::string> MediaLibraryW::filenameFromMID(const std::string& mid,
                                                          const std::optional<std::string>& ext) {
    return _take(mlib_filename_from_mid(mid.c_str(), ext ? ext->c_str() : nullptr));
}

std::optional<std::string> MediaLibraryW::midFromFilename(const std::string& name) {
    return _take(mlib_mid_from_filename(name.c_str()));
}

std::string MediaLibraryW::mediaDir() {
    return mlib_media_dir();
}

std::string MediaLibraryW::inProgressDir() {
    char buf[1024];
    mlib_get_in_progress_dir(buf, sizeof buf);
    return buf;
}

// Works in three steps: a unique name from the preferred one and the index format, the full path
// of that name, then the file URL of the path. The first step to fail ends it with nullopt. The
// code here creates no file.
std::optional<std::string> MediaLibraryW::newMediaURLWithPreferredName(const std::string& preferred,
                                                                       const std::string& index_format) {
    char name[1024];
    if (mlib_make_unique_name(name, sizeof name, preferred.c_str(), index_format.c_str()) < 0)
        return std::nullopt;
    char path[1024];
    if (mlib_get_media_path(path, sizeof path, name) < 0) return std::nullopt;
    return _take(mlib_file_url_from_path(path));
}

// Makes a library of its own, unlike the other constructor, which wraps one that exists. Detection
// is switched on before the scan is asked for, the same order as in sharedInstance().
MediaLibraryW::MediaLibraryW(bool auto_detection_enabled) : _mlib(mlib_create()) {
    if (auto_detection_enabled) {
        mlib_set_auto_detection_enabled(_mlib.get(), true);
        mlib_rescan(_mlib.get());
    }
}

MediaLibraryW::MediaLibraryW(c3_ref<::_mlib> native) : _mlib(std::move(native)) {}

// The library may outlive this wrapper, as the shared one can, and it holds raw pointers into the
// bridges. They must be unregistered here, before _delegateList is destroyed and frees them.
// Detection is then switched off on the library itself, so other holders of the same library are
// affected too.
MediaLibraryW::~MediaLibraryW() {
    for (const std::shared_ptr<Delegate>& d : _delegateList)
        mlib_remove_delegate(_mlib.get(), &d->_native_delegate, false);
    mlib_set_auto_detection_enabled(_mlib.get(), false);
}

bool MediaLibraryW::autoDetectionEnabled() const {
    return mlib_is_auto_detection_enabled(_mlib.get());
}
void MediaLibraryW::setAutoDetectionEnabled(bool enabled) {
    mlib_set_auto_detection_enabled(_mlib.get(), enabled);
}
bool MediaLibraryW::isProcessing() const {
    return mlib_is_processing(_mlib.get());
}

// Each call makes a new bridge, so adding one observer twice registers it twice and needs two
// removals. The bridge goes into the list first, so it has an owner before the library gets a
// pointer into it.
void MediaLibraryW::addDelegate(const std::shared_ptr<MediaLibraryDelegateW>& delegate, bool update) {
    auto bridge = std::make_shared<Delegate>(delegate);
    _delegateList.insert(bridge);
    mlib_add_delegate(_mlib.get(), &bridge->_native_delegate, update);
}

// Compares addresses only, so delegate may point to an object already being destroyed. One bridge
// is removed per call.
void MediaLibraryW::removeDelegate(const MediaLibraryDelegateW* delegate, bool update) {
    for (auto it = _delegateList.begin(); it != _delegateList.end(); ++it) {
        if ((*it)->_delegate_addr != delegate) continue;
        // This extra reference keeps the record valid until the library has let go of it and the
        // list entry is erased.
        std::shared_ptr<Delegate> bridge = *it;
        mlib_remove_delegate(_mlib.get(), &bridge->_native_delegate, update);
        _delegateList.erase(it);
        return;
    }
}

void MediaLibraryW::rescan() {
    mlib_rescan(_mlib.get());
}

// The library's callback takes only a function pointer and a context, so the std::function is
// moved to the heap and its address passed as the context.
void MediaLibraryW::waitProcessing(std::function<void()> done) {
    auto* copy = new std::function<void()>(std::move(done));
    mlib_invoke_when_idle(
        _mlib.get(),
        [](void* ctx) {
            // Owns the copy from here on, so it is freed after the call even if done throws. The
            // trampoline must therefore run just once per copy.
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(ctx));
            (*fn)();
        },
        copy);
}

void MediaLibraryW::notifyAddedFile(const std::string& path) {
    mlib_notify_added_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::notifyRemovedFile(const std::string& path) {
    mlib_notify_removed_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::startAddingFile(const std::string& path) {
    mlib_start_adding_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::finishAddingFile(const std::string& path) {
    mlib_finish_adding_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::startRemovingFile(const std::string& path) {
    mlib_start_removing_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::finishRemovingFile(const std::string& path) {
    mlib_finish_removing_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::startRenamingFile(const std::string& from, const std::string& to) {
    mlib_start_renaming_file(_mlib.get(), from.c_str(), to.c_str());
}
void MediaLibraryW::finishRenamingFile(const std::string& from, const std::string& to) {
    mlib_finish_renaming_file(_mlib.get(), from.c_str(), to.c_str());
}
void MediaLibraryW::startChangingFile(const std::string& path) {
    mlib_start_changing_file(_mlib.get(), path.c_str());
}
void MediaLibraryW::finishChangingFile(const std::string& path) {
    mlib_finish_changing_file(_mlib.get(), path.c_str());
}

const _mlib_media* MediaLibraryW::mediaWithMID(const std::string& mid) const {
    return mlib_lookup_media_by_mid(_mlib.get(), mid.c_str());
}

const _mlib_media* MediaLibraryW::mediaWithPath(const std::string& path) const {
    return mlib_lookup_media_by_path(_mlib.get(), path.c_str());
}

// Lookups hand media out as const, while the library's deletion wants a mutable pointer, hence the
// cast. Treat media as gone after a successful deletion.
int32_t MediaLibraryW::deleteMedia(const _mlib_media* media) {
    return mlib_delete_media(_mlib.get(), const_cast<_mlib_media*>(media));
}

int32_t MediaLibraryW::deleteGroup(const std::string& group_id) {
    return mlib_delete_group(_mlib.get(), group_id.c_str());
}

// The vector holds plain pointers and takes no reference on the media, so it is a snapshot to use
// at once, not to keep across changes to the library.
std::vector<const _mlib_media*> MediaLibraryW::listAllMedia() const {
    std::vector<const _mlib_media*> all;
    mlib_enum_media(
        _mlib.get(),
        [](_mlib_media* m, void* ctx) { static_cast<std::vector<const _mlib_media*>*>(ctx)->push_back(m); },
        &all);
    return all;
}

// Filters the full list, so its cost grows with the whole library and not with the group. Media
// without a group ID are skipped before the comparison, which would otherwise read a null text.
std::vector<const _mlib_media*> MediaLibraryW::listMediaInGroup(const std::string& group_id) const {
    std::vector<const _mlib_media*> members;
    for (const _mlib_media* m : listAllMedia())
        if (m->group_id && group_id == m->group_id) members.push_back(m);
    return members;
}

// Here the library supplies the returned text, while the overload below is told the MID to use and
// returns nothing.
std::optional<std::string> MediaLibraryW::createLinkWithURL(const std::string& url) {
    return _take(mlib_create_link(_mlib.get(), url.c_str()));
}

void MediaLibraryW::createLinkWithURL(const std::string& url, const std::string& mid) {
    mlib_create_link_with_mid(_mlib.get(), url.c_str(), mid.c_str());
}

// A URL that yields a MID is decided by the lookup alone; an unknown MID gives false without
// trying the path.
bool MediaLibraryW::contains(const std::optional<std::string>& url) const {
    if (!url) return false;
    if (std::optional<std::string> mid = midFromURL(url)) return mediaWithMID(*mid) != nullptr;
    std::optional<std::string> path = _take(mlib_path_from_file_url(url->c_str()));
    if (!path) return false;
    std::optional<std::string> docs = _take(_mlib_documents_dir());
    if (!docs || docs->empty()) return false;
    std::string d = _standardized(*docs);
    std::string p = _standardized(*path);
    // The slash after the prefix keeps siblings out: with "/u/Documents", the path
    // "/u/Documents/a.mov" is inside, but "/u/Documents2/a.mov" has '2' at that place. The folder
    // itself is not inside either, as its path is not longer. The size test must come first, since
    // it makes the index valid.
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// ---- URLHolderW ----------------------------------------------------------------------

URLHolderW::URLHolderW(url_holder* holder, bool transfer)
    : _holder(transfer ? c3_ref<url_holder>::adopt(holder) : c3_ref<url_holder>::retain(holder)) {}

URLHolderW::~URLHolderW() = default;

std::optional<std::string> URLHolderW::originalURL() const {
    return _text_of(_holder->url);
}

std::optional<std::string> URLHolderW::resolvedURL() const {
    return _text_of(_holder->get_resolved_url());
}

bool URLHolderW::resolved() const {
    return _holder->is_resolved();
}

// Same heap copy and trampoline as in waitProcessing; a null queue is replaced by the main queue
// here.
void URLHolderW::invokeWhenResolved(std::function<void()> done, dispatch_queue* queue) {
    auto* copy = new std::function<void()>(std::move(done));
    _holder->invoke_when_resolved(queue ? queue : dispatch_get_main_queue(), copy, [](void* ctx) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(ctx));
        (*fn)();
    });
}

// ---- URLResolverW ----------------------------------------------------------------------

URLResolverW::URLResolverW(url_resolver* resolver, bool transfer)
    : _resolver(transfer ? c3_ref<url_resolver>::adopt(resolver) : c3_ref<url_resolver>::retain(resolver)) {}

URLResolverW::~URLResolverW() = default;

// Without a URL the resolver is not asked and a holder with a null URL is made, so callers get a
// wrapper in both cases. detach() gives up the local reference and true adopts it; the two belong
// together, or the holder would leak or be released twice.
std::shared_ptr<URLHolderW> URLResolverW::prepare(const std::optional<std::string>& url) {
    c3_ref<c3_string> s = _string_of(url);
    c3_ref<url_holder> h = s ? _resolver->create_holder(s.get()) : _url_holder_create(nullptr);
    return std::make_shared<URLHolderW>(h.detach(), true);
}

std::optional<std::string> URLResolverW::resolve(const std::optional<std::string>& url) {
    c3_ref<c3_string> s = _string_of(url);
    return _text_of(url_resolver_default_resolve(s.get()));
}

bool URLResolverW::mustBePrepared(const std::optional<std::string>& url) {
    c3_ref<c3_string> s = _string_of(url);
    return url_resolver_default_must_be_prepared(s.get());
}

std::shared_ptr<URLHolderW> URLResolverW::prepareDefault(const std::optional<std::string>& url) {
    c3_ref<c3_string> s = _string_of(url);
    return std::make_shared<URLHolderW>(url_resolver_default_prepare(s.get()).detach(), true);
}

// Static, and goes through the default resolver, unlike the member overload that uses _resolver.
void URLResolverW::prepare(const std::optional<std::string>& url,
                           std::function<void(std::shared_ptr<URLHolderW>)> completion,
                           dispatch_queue* queue) {
    std::shared_ptr<URLHolderW> holder = prepareDefault(url);
    // The callback captures the wrapper by value, and this capture is what keeps it alive until
    // completion has run and the callback is destroyed.
    holder->invokeWhenResolved([holder, completion = std::move(completion)] { completion(holder); }, queue);
}

// ---- labels ----------------------------------------------------------------------------

void _mlib_copy_label(const char* text, char storage[32]) {
    // Counts bytes, not characters: 31 bytes and the terminator fill the 32 bytes exactly. The
    // strcpy below relies on this check.
    if (strlen(text) > 31) TDU_FATAL(TDU_ERR_SYSTEM, "resource text to long: %s", text);
    strcpy(storage, text);
}

// The numbers in these four functions are positions in _label_keys, so reordering the keys means
// changing them as well.
const char* mlib_localized_text_for_journal() {
    return _label(0);
}

const char* mlib_localized_text_for_angle() {
    return _label(1);
}

const char* mlib_localized_text_for_audio_channel() {
    return _label(2);
}

const char* mlib_localized_text_for_part() {
    return _label(3);
}
