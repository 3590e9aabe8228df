/*
 * Shows a table of AV services, one row each, with columns for name, state, owner and one URL
 * column per physical network interface, and drives the delayed exit. Qt pulls cell text through a
 * small model that asks the controller, and service state or owner changes come back as a reload
 * of one row. The interface list is fixed at creation, before windowDidLoad builds the window,
 * hooks up the services and may ask about old media folders. Closing the window only requests
 * termination; gracefullyExit then disposes of the services and answers after a bounded wait.
 * Optional dumps write the table to files after changes.
 */
#include "app/service_list_window_controller.hpp"
#include "foundation/tdu_log.hpp"

#include "app/app_shell.hpp"
#include "app/migration_manager.hpp"
#include "foundation/dispatch.hpp"
#include "foundation/tdu_apl.hpp"
#include "foundation/tdu_err.hpp"

#include <QAbstractTableModel>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QPixmap>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <sys/stat.h>

namespace {

constexpr uint16_t DEFAULT_PORT = 1977;
// With 100 ms per tick, services are first polled 500 ms after gracefullyExit starts (state 5),
// and state 50 caps the whole wait at about 5 s.
constexpr int64_t EXIT_TICK_NS = 100 * NSEC_PER_MSEC;
constexpr int32_t EXIT_FIRST_CHECK = 5;
constexpr int32_t EXIT_REPLY = 50;

// A key without a text comes back as the key itself, so a missing translation stays visible. The
// looked-up string belongs to this function, which frees it.
std::string _localized(const std::string& key) {
    char* text = tdu_apl_localized_string(key.c_str());
    std::string out = text ? text : key;
    free(text);
    return out;
}

// The table's format with its one "%s" replaced by arg.
std::string _format1(const std::string& format, const std::string& arg) {
    // Plain text replacement of the first "%s", so percent signs in arg are never read as a
    // format: "URL %s" with "eth0" gives "URL eth0".
    size_t at = format.find("%s");
    if (at == std::string::npos) return format;
    return format.substr(0, at) + arg + format.substr(at + 2);
}

// The user's settings of the application.
std::unique_ptr<QSettings> _user_defaults() {
    // These two names select the settings file. Changing either one loses the saved migration
    // answer, and the question would be asked again.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Tandrel"), QStringLiteral("Mirevo"));
}

// Records that the migration question needs no further asking. The explicit sync writes the value
// now, so that status() can report a failed save here instead of it passing unnoticed at
// destruction.
void _settle_migration() {
    auto settings = _user_defaults();
    settings->setValue(QString::fromLatin1(MIGRATION_SETTINGS_KEY), true);
    settings->sync();
    if (settings->status() != QSettings::NoError)
        tdu_log("ServiceListWindowController", TDU_LOG_WARNING,
                "ServiceListWindowController: cannot save %s in %s", MIGRATION_SETTINGS_KEY,
                settings->fileName().toLocal8Bit().constData());
}

// The kernel exposes these entries for wireless devices; the presence of either is enough, and
// their content is not read.
bool _sysfs_is_wifi(const std::string& name) {
    struct stat st;
    return stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0 ||
           stat(("/sys/class/net/" + name + "/phy80211").c_str(), &st) == 0;
}

} // namespace

// ---- the Qt side ------------------------------------------------------------------

class _slwc_model : public QAbstractTableModel {
  public:
    // Takes the column list once, so the column count cannot change under the view. The raw
    // controller pointer relies on the controller owning the window, which in turn owns the table
    // and this model.
    explicit _slwc_model(ServiceListWindowController* c) : c_(c) { ids_ = c->columnIdentifiers(); }
    int rowCount(const QModelIndex& parent) const override {
        // A table has no child items, so a valid parent must report zero rows and columns.
        return parent.isValid() ? 0 : c_->numberOfRows();
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(ids_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return {};
        return QString::fromStdString(c_->cellText(ids_[index.column()], index.row()));
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (role != Qt::DisplayRole || o != Qt::Horizontal) return {};
        if (section < 0 || section >= static_cast<int>(ids_.size())) return {};
        return QString::fromStdString(c_->columnHeader(ids_[section]));
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Cells cannot be edited.
        return QAbstractTableModel::flags(index) & ~Qt::ItemIsEditable;
    }
    // Announces the whole row as changed, which makes the view ask data() again for each visible
    // cell. The three fixed columns guarantee that a last column exists.
    void reloadRow(int row) {
        emit dataChanged(index(row, 0), index(row, static_cast<int>(ids_.size()) - 1));
    }

  private:
    ServiceListWindowController* c_;
    std::vector<std::string> ids_;
};

// Hands the close decision to the controller. An ignored event leaves the window open, so it stays
// usable while the exit sequence runs.
class _slwc_main_window : public QMainWindow {
  public:
    explicit _slwc_main_window(ServiceListWindowController* c) : c_(c) {}

  protected:
    void closeEvent(QCloseEvent* e) override {
        if (c_->windowShouldClose())
            e->accept();
        else
            e->ignore();
    }

  private:
    ServiceListWindowController* c_;
};

// Only window is an owning pointer. The other two are Qt children that go away with it and must
// not be deleted separately.
struct _slwc_window {
    std::unique_ptr<_slwc_main_window> window;
    _slwc_model* model = nullptr; // owned by the table
    QTableView* table = nullptr;  // owned by the window
};

// ---- interfaces -------------------------------------------------------------------

bool net_interface_is_physical(const char* name) {
    // Decides by name prefix alone: "enp3s0", "eth0" and "wlan0" pass, while "lo", "docker0" and
    // "veth1" do not.
    if (!name) return false;
    return strncmp(name, "en", 2) == 0 || strncmp(name, "eth", 3) == 0 || strncmp(name, "wl", 2) == 0;
}

// Groups the list, which has one entry per address, into one NetInterface per name. An eth0 with
// an IPv4 and an IPv6 address becomes one element with two addresses. Interfaces keep the order of
// their first accepted entry, which later becomes the column order. An empty is_wifi marks none as
// Wi-Fi.
std::vector<NetInterface> net_interface_list_from(const ifaddrs* list,
                                                  const std::function<bool(const std::string&)>& is_wifi) {
    std::vector<NetInterface> out;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        // getifaddrs may report an entry without an address, so this test must come before the
        // family is read.
        if (!e->ifa_addr) continue;
        // Link-layer entries end here too, so an interface without any IP address gets no column.
        if (e->ifa_addr->sa_family != AF_INET && e->ifa_addr->sa_family != AF_INET6) continue;
        if (!net_interface_is_physical(e->ifa_name)) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const NetInterface& n) { return n.name == e->ifa_name; });
        if (it == out.end()) {
            NetInterface ni;
            ni.name = e->ifa_name;
            ni.colID = "url-col." + ni.name;
            ni.wifi = is_wifi && is_wifi(ni.name);
            out.push_back(std::move(ni));
            // push_back may have moved the elements, which invalidates the old iterator; it is set
            // again before the address is added.
            it = out.end() - 1;
        }
        tdu_saddr a;
        tdu_saddr_assign(&a, e->ifa_addr);
        it->addrList.push_back(a);
    }
    // Sorting waits until the list is read to its end, because the addresses of one interface need
    // not be adjacent in it.
    for (NetInterface& ni : out)
        std::sort(ni.addrList.begin(), ni.addrList.end(),
                  [](const tdu_saddr& a, const tdu_saddr& b) { return tdu_saddr_pref_compare(&a, &b) < 0; });
    return out;
}

std::vector<NetInterface> ServiceListWindowController::netInterfaceList() {
    ifaddrs* list = nullptr;
    // On failure the table simply has no URL columns; the fixed ones remain.
    if (getifaddrs(&list) != 0) return {};
    std::vector<NetInterface> out = net_interface_list_from(list, _sysfs_is_wifi);
    freeifaddrs(list);
    return out;
}

// ---- the controller ---------------------------------------------------------------

ServiceListWindowController::ServiceListWindowController(std::vector<std::shared_ptr<AVService>> services,
                                                         tdu_clock* clock)
    : replyToTerminate(app_reply_to_terminate), _serviceList(std::move(services)), _clock(clock) {}

// Defaulted here, where _slwc_window is a complete type, as deleting the window requires.
ServiceListWindowController::~ServiceListWindowController() = default;

std::shared_ptr<ServiceListWindowController>
ServiceListWindowController::initWithServiceList(std::vector<std::shared_ptr<AVService>> services,
                                                 tdu_clock* clock, const std::vector<NetInterface>* niList) {
    dispatch_assert_main_queue();
    // The controller has to live in a shared_ptr, since the service delegate, the alert and the
    // timers all use weak_from_this().
    std::shared_ptr<ServiceListWindowController> c(
        new ServiceListWindowController(std::move(services), clock));
    // A given list is used as it is, even when empty; only a null pointer makes the controller
    // read the machine's interfaces.
    c->_niList = niList ? *niList : netInterfaceList();
    return c;
}

// These strings are the keys that columnHeader, columnWidth and cellText compare against, so all
// four change together. With eth0 and wlan0 the result ends in "url-col.eth0", "url-col.wlan0".
std::vector<std::string> ServiceListWindowController::columnIdentifiers() const {
    std::vector<std::string> ids = {"name-col", "state-col", "owner-col"};
    for (const NetInterface& ni : _niList)
        ids.push_back(ni.colID);
    return ids;
}

std::string ServiceListWindowController::columnHeader(const std::string& identifier) const {
    if (identifier == "name-col") return _localized("ServiceListWindowController.col.source");
    if (identifier == "state-col") return _localized("ServiceListWindowController.col.state");
    if (identifier == "owner-col") return _localized("ServiceListWindowController.col.owner");
    for (const NetInterface& ni : _niList) {
        if (ni.colID != identifier) continue;
        return _format1(_localized("ServiceListWindowController.col.url"),
                        ni.wifi ? "Wi-Fi / " + ni.name : ni.name);
    }
    return "?";
}

int ServiceListWindowController::columnWidth(const std::string& identifier) const {
    if (identifier == "name-col") return 200;
    if (identifier == "state-col") return 100;
    return 180;
}

std::string ServiceListWindowController::cellText(const std::string& identifier, int row) const {
    // Guards the unchecked _serviceList[row] below; a row outside the list reads as empty text.
    if (row < 0 || row >= numberOfRows()) return "";
    const AVService* s = _serviceList[row].get();
    if (identifier == "name-col") return s->sourceName();
    if (identifier == "state-col") {
        const char* name = AVService::stringForState(s->state());
        // A state without a name yields a key ending in "state.", which _localized shows as it
        // stands if the table has no such entry.
        return _localized(std::string("ServiceListWindowController.state.") + (name ? name : ""));
    }
    if (identifier == "owner-col") return s->state() == AV_SERVICE_STATE_RUNNING ? s->controllerName() : "";
    for (const NetInterface& ni : _niList) {
        if (ni.colID != identifier) continue;
        // The URL is shown only while the service is ready or running; in other states the cell
        // stays empty.
        if (s->state() != AV_SERVICE_STATE_READY && s->state() != AV_SERVICE_STATE_RUNNING) return "";
        const tdu_saddr* first = ni.addr();
        if (!first) return "";
        // The port goes into a local address, because the interface's own one serves every row and
        // each service has its own port.
        tdu_saddr a;
        tdu_saddr_assign(&a, first);
        tdu_saddr_set_port(&a, static_cast<uint16_t>(s->port()));
        char authority[128];
        if (tdu_saddr_to_uri_authority(&a, authority, sizeof authority, DEFAULT_PORT, 0) < 0) return "";
        return std::string("vxcc://") + authority;
    }
    return "?";
}

// Order matters: the window must exist as the table's parent, and the model must be set before the
// widths, as the header has no sections until then. Services are hooked up once there are rows to
// reload, and the migration alert comes last because it needs the window as parent.
void ServiceListWindowController::windowDidLoad() {
    dispatch_assert_main_queue();
    _window = std::make_unique<_slwc_window>();
    _window->window = std::make_unique<_slwc_main_window>(this);
    _window->window->setWindowTitle(QString::fromStdString(_localized("ServiceListWindowController.title")));
    _window->table = new QTableView(_window->window.get());
    _window->model = new _slwc_model(this);
    // setModel does not take ownership, so parenting the model to the table is what gets it
    // deleted.
    _window->model->setParent(_window->table);
    _window->table->setModel(_window->model);
    _window->table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _window->table->verticalHeader()->hide();
    std::vector<std::string> ids = columnIdentifiers();
    int total = 0;
    for (size_t i = 0; i < ids.size(); i++) {
        int w = columnWidth(ids[i]);
        _window->table->setColumnWidth(static_cast<int>(i), w);
        total += w;
    }
    _window->window->setCentralWidget(_window->table);
    // Two interfaces give 200 + 100 + 3 * 180 = 840, so the window is 864 wide. Four give 1224,
    // which is cut to 1200, and the table scrolls.
    _window->window->resize(std::min(total + 24, 1200), 240);
    for (const auto& s : _serviceList)
        s->setStateDelegate(weak_from_this());
    checkForMigration();
}

void ServiceListWindowController::checkForMigration() {
    dispatch_assert_main_queue();
    // The flag is set both after a move and after a refusal; from then on the folders are not even
    // looked for.
    if (_user_defaults()->value(QString::fromLatin1(MIGRATION_SETTINGS_KEY), false).toBool()) return;
    // The manager makes the destination folder, also when nothing is found;
    // the question then comes back at the next launch.
    if (!MigrationManager().scan()) return;
    if (!_window) return;
    auto* alert = new QMessageBox(_window->window.get());
    // open() returns at once, so the alert must outlive this function and deletes itself when
    // closed.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setText(QStringLiteral("Move your media into the new Tandrel folder!"));
    alert->setInformativeText(QStringLiteral(
        "We detected folders belonging to previous versions of Mirevo and Fenwry. Media stored "
        "in these folders are not accessible unless you move them into the new Tandrel "
        "folder."));
    // One role for all three keeps them in this order on every platform
    // layout; with no escape button the alert closes only by an answer.
    QPushButton* moveNow = alert->addButton(QStringLiteral("Move Now"), QMessageBox::ActionRole);
    QPushButton* later = alert->addButton(QStringLiteral("Remaind Me Later"), QMessageBox::ActionRole);
    QPushButton* never = alert->addButton(QStringLiteral("Do Not Move Any Folder"), QMessageBox::ActionRole);
    alert->setDefaultButton(moveNow);
    std::weak_ptr<ServiceListWindowController> weak = weak_from_this();
    // The alert can outlast the controller, hence the weak pointer. The button pointers are only
    // compared, never dereferenced, and an unknown button gives code 0, which is dropped.
    QObject::connect(alert, &QMessageBox::buttonClicked, alert,
                     [weak, moveNow, later, never](QAbstractButton* b) {
                         int code = b == moveNow ? MIGRATION_MOVE_NOW
                                    : b == later ? MIGRATION_REMIND_LATER
                                    : b == never ? MIGRATION_DO_NOT_MOVE
                                                 : 0;
                         if (auto c = weak.lock(); c && code) c->alertDidEnd(code);
                     });
    alert->open();
}

// "Later" matches neither branch: nothing is saved, so the next launch asks again if an old folder
// still exists.
void ServiceListWindowController::alertDidEnd(int returnCode) {
    dispatch_assert_main_queue();
    if (returnCode == MIGRATION_MOVE_NOW) {
        // Synchronous: the window waits while large folders are copied
        // between volumes.
        MigrationManager manager;
        manager.scan();
        manager.exec();
        _settle_migration();
    } else if (returnCode == MIGRATION_DO_NOT_MOVE) {
        _settle_migration();
    }
}

// Actions given the same menu title share one menu, which is created on first use. Call it after
// windowDidLoad, since without a window the action is dropped silently.
void ServiceListWindowController::addMenuAction(const std::string& menu, const std::string& title,
                                                std::function<void()> action) {
    if (!_window) return;
    QMenuBar* bar = _window->window->menuBar();
    QMenu* m = nullptr;
    for (QAction* a : bar->actions()) {
        if (a->menu() && a->text() == QString::fromStdString(menu)) m = a->menu();
    }
    if (!m) m = bar->addMenu(QString::fromStdString(menu));
    QAction* item = m->addAction(QString::fromStdString(title));
    QObject::connect(item, &QAction::triggered, [action] { action(); });
}

void ServiceListWindowController::showWindow() {
    dispatch_assert_main_queue();
    if (!_window) return;
    _window->window->show();
    _scheduleDump();
}

// Returning false keeps the window open; the application ends through the terminate handshake, not
// through the loss of its window.
bool ServiceListWindowController::windowShouldClose() {
    dispatch_assert_main_queue();
    app_terminate();
    return false;
}

// Takes the same route as a click on the close box: closeEvent, windowShouldClose, app_terminate.
void ServiceListWindowController::performClose() {
    dispatch_assert_main_queue();
    if (_window) _window->window->close();
}

bool ServiceListWindowController::isWindowVisible() const {
    return _window && _window->window->isVisible();
}

void ServiceListWindowController::_reloadRow(AVService* service) {
    // A service's position in _serviceList is its table row. A service that is not in the list is
    // ignored.
    auto it = std::find_if(_serviceList.begin(), _serviceList.end(),
                           [&](const std::shared_ptr<AVService>& s) { return s.get() == service; });
    if (it == _serviceList.end() || !_window) return;
    _window->model->reloadRow(static_cast<int>(it - _serviceList.begin()));
    _scheduleDump();
}

void ServiceListWindowController::avServiceStateDidChange(AVService* service) {
    dispatch_assert_main_queue();
    _reloadRow(service);
}

void ServiceListWindowController::avServiceOwnerDidChange(AVService* service) {
    dispatch_assert_main_queue();
    _reloadRow(service);
}

// One step of the exit sequence; each step schedules the next. State 0 disposes of the services, 1
// to 4 only wait, and 5 to 49 poll doNotQuitNow. With nothing pending at state 5, the reply comes
// at about 600 ms. Start it only once: every call advances the same counter, so a second chain of
// ticks would shorten the wait.
void ServiceListWindowController::gracefullyExit() {
    dispatch_assert_main_queue();
    tdu_log("ServiceListWindowController", TDU_LOG_INFO, "exitState=%d", _exitState);
    int32_t next;
    if (_exitState == 0) {
        for (const auto& s : _serviceList)
            s->dispose();
        next = 1;
    } else if (_exitState < EXIT_FIRST_CHECK) {
        next = _exitState + 1;
    } else if (_exitState == EXIT_REPLY) {
        // No further tick is scheduled here, so the sequence ends with this single answer.
        if (replyToTerminate) replyToTerminate(true);
        return;
    } else {
        bool pending = std::any_of(_serviceList.begin(), _serviceList.end(),
                                   [](const std::shared_ptr<AVService>& s) { return s->doNotQuitNow(); });
        // State 49 leads to EXIT_REPLY either way, so a service that stays busy can delay the exit
        // but not prevent it.
        next = pending ? _exitState + 1 : EXIT_REPLY;
    }
    _exitState = next;
    // A pending tick does not keep the controller alive. If the controller is released during the
    // wait, the sequence stops without a reply.
    std::weak_ptr<ServiceListWindowController> weak = weak_from_this();
    dispatch_after(
        dispatch_get_main_queue(), EXIT_TICK_NS,
        [weak] {
            if (auto c = weak.lock()) c->gracefullyExit();
        },
        _clock);
}

bool ServiceListWindowController::grabWindowPNG(const std::string& path) const {
    if (!_window) return false;
    QPixmap p = _window->window->grab();
    return !p.isNull() && p.save(QString::fromStdString(path), "PNG");
}

// Reads through the table's model rather than calling cellText, so the result is what the view
// itself is given. The header is not included.
std::vector<std::vector<std::string>> ServiceListWindowController::viewRows() const {
    std::vector<std::vector<std::string>> rows;
    if (!_window) return rows;
    QAbstractItemModel* m = _window->table->model();
    for (int r = 0; r < m->rowCount(); r++) {
        std::vector<std::string> row;
        for (int c = 0; c < m->columnCount(); c++)
            row.push_back(m->data(m->index(r, c)).toString().toStdString());
        rows.push_back(row);
    }
    return rows;
}

// The folder must already exist, since nothing here creates it. An empty string turns the dumps
// off.
void ServiceListWindowController::dumpWindowOnChange(const std::string& folder) {
    dispatch_assert_main_queue();
    _dumpFolder = folder;
    _scheduleDump();
}

void ServiceListWindowController::_scheduleDump() {
    // Of three changes made before the queued dump runs, the first schedules it and the other two
    // return here; the dump then reads the latest state.
    if (_dumpFolder.empty() || _dumpPending) return;
    _dumpPending = true;
    // After the view has taken the change; several changes make one dump.
    std::weak_ptr<ServiceListWindowController> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto c = weak.lock()) c->_dump();
    });
}

void ServiceListWindowController::_dump() {
    // Cleared before the window check: if it stayed set on that early return, no later change
    // could schedule a dump.
    _dumpPending = false;
    if (!_window) return;
    std::string text;
    std::vector<std::string> ids = columnIdentifiers();
    for (size_t i = 0; i < ids.size(); i++)
        text += (i ? "\t" : "") + columnHeader(ids[i]);
    text += "\n";
    for (const auto& row : viewRows()) {
        for (size_t i = 0; i < row.size(); i++)
            text += (i ? "\t" : "") + row[i];
        text += "\n";
    }
    // Written beside and renamed, so a reader never sees half a file.
    const std::string txt = _dumpFolder + "/window.txt", png = _dumpFolder + "/window.png";
    bool ok = false;
    if (FILE* f = fopen((txt + ".tmp").c_str(), "wb")) {
        ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose comes first in the expression so that the file is closed even after a short
        // write. Its result counts because buffered data may only reach the file then.
        ok = fclose(f) == 0 && ok;
    }
    // After a failed write the rename is skipped, and the previous window.txt stays in place.
    if (!ok || rename((txt + ".tmp").c_str(), txt.c_str()) != 0)
        tdu_log("ServiceListWindowController", TDU_LOG_WARNING,
                "ServiceListWindowController: cannot write %s", txt.c_str());
    QPixmap p = _window->window->grab();
    // The format is named explicitly because Qt cannot derive it from the ".tmp" suffix. A failed
    // save likewise skips the rename and keeps the older picture.
    if (p.isNull() || !p.save(QString::fromStdString(png + ".tmp"), "PNG") ||
        rename((png + ".tmp").c_str(), png.c_str()) != 0)
        tdu_log("ServiceListWindowController", TDU_LOG_WARNING,
                "ServiceListWindowController: cannot write %s", png.c_str());
}
