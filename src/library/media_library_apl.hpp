// The platform half of the media library: C++ faces of the media library
// (MediaLibraryW, with observers held weakly), URL holders (URLHolderW) and
// URL resolvers (URLResolverW), speaking in URL texts and std::function
// callbacks; and the four localized labels.
//
// MediaLibraryW is used on the main queue, like the library it wraps. The
// URL wrappers can be used from any thread; their callbacks run on the
// queues named. The labels may be asked from any thread.
#pragma once

#include "foundation/dispatch.hpp"
#include "library/mlib.hpp"
#include "library/url_resolver.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// An observer of a media library. Every method is called, so an observer
// implements them all.
class MediaLibraryDelegateW {
  public:
    virtual ~MediaLibraryDelegateW() = default;
    virtual void mlibAddMedia(const _mlib_media* media) = 0;
    virtual void mlibRemoveMedia(const _mlib_media* media) = 0;
    virtual void mlibRenameMedia(const _mlib_media* media) = 0;
    virtual void mlibAddGroup(const _mlib_media* leader) = 0;
    virtual void mlibRemoveGroup(const _mlib_media* former_leader) = 0;
    virtual void mlibRenameGroup(const _mlib_media* old_leader, const _mlib_media* new_leader) = 0;
};

class MediaLibraryW {
  public:
    // The one wrapper of the shared library, kept for the rest of the run;
    // the first call makes the library scan and watch the media folder.
    static std::shared_ptr<MediaLibraryW> sharedInstance();
    static std::optional<std::string> urlFromMID(const std::optional<std::string>& mid);
    static std::optional<std::string> midFromURL(const std::optional<std::string>& url);
    static std::optional<std::string> filenameFromMID(const std::string& mid,
                                                      const std::optional<std::string>& ext);
    static std::optional<std::string> midFromFilename(const std::string& name);
    static std::string mediaDir();
    // The folder is created.
    static std::string inProgressDir();
    // The file URL of a name that does not exist yet in the media folder;
    // none for a preferred name that is not one plain path component.
    static std::optional<std::string> newMediaURLWithPreferredName(const std::string& preferred,
                                                                   const std::string& index_format);

    // A private library; with auto-detection, watched and scanned at once.
    explicit MediaLibraryW(bool auto_detection_enabled = false);
    // Takes over the caller's reference.
    explicit MediaLibraryW(c3_ref<::_mlib> native);
    // Auto-detection off, then the library is released.
    ~MediaLibraryW();
    MediaLibraryW(const MediaLibraryW&) = delete;
    MediaLibraryW& operator=(const MediaLibraryW&) = delete;

    ::_mlib* mlib() const { return _mlib.get(); }
    bool autoDetectionEnabled() const;
    void setAutoDetectionEnabled(bool enabled);
    bool isProcessing() const;

    void addDelegate(const std::shared_ptr<MediaLibraryDelegateW>& delegate, bool update);
    // Nothing when the observer was never added (compared by identity).
    void removeDelegate(const MediaLibraryDelegateW* delegate, bool update);

    void rescan();
    // done() once when the library is idle (before returning when it is).
    void waitProcessing(std::function<void()> done);

    void notifyAddedFile(const std::string& path);
    void notifyRemovedFile(const std::string& path);
    void startAddingFile(const std::string& path);
    void finishAddingFile(const std::string& path);
    void startRemovingFile(const std::string& path);
    void finishRemovingFile(const std::string& path);
    void startRenamingFile(const std::string& from, const std::string& to);
    void finishRenamingFile(const std::string& from, const std::string& to);
    void startChangingFile(const std::string& path);
    void finishChangingFile(const std::string& path);

    const _mlib_media* mediaWithMID(const std::string& mid) const;
    const _mlib_media* mediaWithPath(const std::string& path) const;
    // 0, or the error of a deletion that left the file in place.
    int32_t deleteMedia(const _mlib_media* media);
    int32_t deleteGroup(const std::string& group_id);
    std::vector<const _mlib_media*> listAllMedia() const;
    std::vector<const _mlib_media*> listMediaInGroup(const std::string& group_id) const;
    std::optional<std::string> createLinkWithURL(const std::string& url);
    void createLinkWithURL(const std::string& url, const std::string& mid);
    // A "mid:" URL of a known MID, or a file URL under the user's Documents
    // folder.
    bool contains(const std::optional<std::string>& url) const;

  private:
    class Delegate;
    std::set<std::shared_ptr<Delegate>> _delegateList;
    c3_ref<::_mlib> _mlib;
};

class URLHolderW {
  public:
    // Keeps the holder; with transfer, takes over the caller's reference.
    URLHolderW(url_holder* holder, bool transfer);
    ~URLHolderW();
    URLHolderW(const URLHolderW&) = delete;
    URLHolderW& operator=(const URLHolderW&) = delete;

    url_holder* holder() const { return _holder.get(); }
    std::optional<std::string> originalURL() const;
    std::optional<std::string> resolvedURL() const;
    bool resolved() const;
    // done() on queue (the main queue when none) once the holder has ended.
    void invokeWhenResolved(std::function<void()> done, dispatch_queue* queue = nullptr);

  private:
    c3_ref<url_holder> _holder;
};

class URLResolverW {
  public:
    URLResolverW(url_resolver* resolver, bool transfer);
    ~URLResolverW();
    URLResolverW(const URLResolverW&) = delete;
    URLResolverW& operator=(const URLResolverW&) = delete;

    std::shared_ptr<URLHolderW> prepare(const std::optional<std::string>& url);

    // Through the default resolver.
    static std::optional<std::string> resolve(const std::optional<std::string>& url);
    static bool mustBePrepared(const std::optional<std::string>& url);
    static std::shared_ptr<URLHolderW> prepareDefault(const std::optional<std::string>& url);
    // completion(holder) on queue (the main queue when none) once it ended;
    // the holder wrapper is kept alive until then.
    static void prepare(const std::optional<std::string>& url,
                        std::function<void(std::shared_ptr<URLHolderW>)> completion,
                        dispatch_queue* queue = nullptr);

  private:
    c3_ref<url_resolver> _resolver;
};

// The localized labels: at most 31 bytes of UTF-8 each.
const char* mlib_localized_text_for_journal();
const char* mlib_localized_text_for_angle();
const char* mlib_localized_text_for_audio_channel();
const char* mlib_localized_text_for_part();
// Copies a label into its 32-byte storage; a text of more than 31 bytes is
// fatal ("resource text to long").
void _mlib_copy_label(const char* text, char storage[32]);
