// MigrationManager: moves the media of the earlier products' folders into the
// media folder.
//
// Earlier products kept their media in "Mirevo" and "Kalvex" inside the
// user's videos folder; this application keeps everything in "Tandrel"
// there. A migration moves every movable item of the old folders into
// "Tandrel" (an item whose name is already taken there is never
// overwritten), then archives each old folder, with whatever stayed in it,
// under "Tandrel/Migration/<date and time>".
//
// Items are renamed; across file systems a move falls back to a copy (mode
// and times kept, every file flushed to disk) followed by the removal of the
// original. A copy that fails is removed again and the original stays where
// it was, so no item is ever lost; each failure is one log line. Every
// migration gets an archive folder of its own, also two in the same second.
//
// Main thread (the migration runs synchronously); no Qt.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class MigrationManager {
  public:
    // The folders of the user's videos folder as found now (XDG_VIDEOS_DIR,
    // the user-dirs file, $HOME/Videos); creates the destination folder with
    // its intermediate folders (an error is ignored).
    MigrationManager();
    MigrationManager(const MigrationManager&) = delete;
    MigrationManager& operator=(const MigrationManager&) = delete;

    // One of the old folders exists.
    bool scan() const;
    // Moves both old folders' media and archives the folders; now names the
    // archive folder ("yyyy-MM-dd HH-mm-ss" in local time).
    void exec(time_t now = time(nullptr));
    // Moves one old folder's movable items into the destination, then the
    // folder itself into the archive folder. A missing folder is skipped.
    void move(const std::string& folder);

    // NO for ".", "..", ".DS_Store" and "In Progress" (the last component).
    static bool isMovableMedia(const std::string& item);
    // The destination folder + the item's last component.
    std::string destURL(const std::string& item) const;
    // Nothing (not even a dangling link) exists at destURL yet.
    bool canBeMoved(const std::string& item) const;

    // The archive folder of the last exec; empty before, or when none could
    // be made.
    const std::string& migrationURL() const { return _migrationURL; }

  private:
    std::string _tandrelURL;
    std::string _mirevoURL;
    std::string _kalvexURL;
    std::string _migrationURL;
};

// Moves the file, link or folder tree from to the path to. An item already
// at to is never replaced: the move then fails. A rename first; across file
// systems a copy and then the removal of from. On failure from is as it
// was and nothing of the move is left at to; the failure is logged. An original that cannot be removed
// completely after its copy is complete is logged and left beside the copy (0). Returns 0 or a negative error
// value.
int32_t migration_move_item(const std::string& from, const std::string& to);
