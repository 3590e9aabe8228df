// ServiceListWindowController: the application's one window. It lists the
// source services (name, state, owning controller, and per network interface
// the address under which a controller reaches the source), follows their
// state, offers to move the media of the earlier products' folders when the
// window has loaded, and runs the graceful exit when the application is
// asked to terminate.
//
// Network interfaces are the machine's physical ones: names beginning with
// "en", "eth" or "wl"; an interface is Wi-Fi when sysfs lists it as wireless
// (/sys/class/net/NAME/wireless). Loopback, bridges, tunnels, veth and
// container interfaces get no column. The list is taken once, at creation.
//
// Main thread only. Qt stays inside the .cpp.
#pragma once

#include "foundation/tdu_saddr.hpp"
#include "source/service/av_service.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct tdu_clock;
struct ifaddrs;
struct _slwc_window;

// The answers of the migration alert, in the order of its buttons.
inline constexpr int MIGRATION_MOVE_NOW = 1000;
inline constexpr int MIGRATION_REMIND_LATER = 1001;
inline constexpr int MIGRATION_DO_NOT_MOVE = 1002;
// The settings key that records that the migration question is settled.
inline constexpr const char* MIGRATION_SETTINGS_KEY = "scanned-for-migration";

struct NetInterface {
    std::vector<tdu_saddr> addrList; // IPv4 and IPv6 addresses, preferred first
    std::string name;
    std::string colID; // "url-col." and the name
    bool wifi = false;
    // The first address, or NULL when there is none.
    const tdu_saddr* addr() const { return addrList.empty() ? nullptr : &addrList.front(); }
};

// Whether an interface name is one of the machine's physical interfaces.
bool net_interface_is_physical(const char* name);
// The interfaces of an address list in order of first appearance, each
// interface's addresses sorted by preference; is_wifi answers for a name.
std::vector<NetInterface> net_interface_list_from(const ifaddrs* list,
                                                  const std::function<bool(const std::string&)>& is_wifi);

class ServiceListWindowController : public AVServiceStateDelegate,
                                    public std::enable_shared_from_this<ServiceListWindowController> {
  public:
    // The exit ticks follow clock (NULL: the monotonic clock); niList
    // replaces the machine's interfaces (tests).
    static std::shared_ptr<ServiceListWindowController>
    initWithServiceList(std::vector<std::shared_ptr<AVService>> services, tdu_clock* clock = nullptr,
                        const std::vector<NetInterface>* niList = nullptr);
    ~ServiceListWindowController() override;
    ServiceListWindowController(const ServiceListWindowController&) = delete;
    ServiceListWindowController& operator=(const ServiceListWindowController&) = delete;

    // The machine's interfaces now (getifaddrs and sysfs); empty when the
    // listing fails.
    static std::vector<NetInterface> netInterfaceList();

    // Builds the window (title, columns, table), and becomes every service's
    // state delegate. Needs the Qt application.
    void windowDidLoad();
    void showWindow();
    // An entry of the window's menu bar: the menu (created on first use), the
    // entry's title and its action.
    void addMenuAction(const std::string& menu, const std::string& title, std::function<void()> action);
    // Closing asks the application to terminate and keeps the window.
    bool windowShouldClose();
    // Asks the window to close, as its close button does.
    void performClose();
    bool isWindowVisible() const;

    // ---- the table ------------------------------------------------------------------
    int numberOfRows() const { return static_cast<int>(_serviceList.size()); }
    std::vector<std::string> columnIdentifiers() const;
    std::string columnHeader(const std::string& identifier) const;
    int columnWidth(const std::string& identifier) const;
    std::string cellText(const std::string& identifier, int row) const;

    // ---- AVServiceStateDelegate --------------------------------------------------
    void avServiceStateDidChange(AVService* service) override;
    void avServiceOwnerDidChange(AVService* service) override;

    // ---- media folder migration -------------------------------------------------------
    // Unless the user has settled the question ("scanned-for-migration" in
    // the settings), and when an old folder exists, asks in a window-modal
    // alert whether to move the old media now. Runs at the end of
    // windowDidLoad.
    void checkForMigration();
    // The alert's answer: MIGRATION_MOVE_NOW moves and settles,
    // MIGRATION_REMIND_LATER does nothing, MIGRATION_DO_NOT_MOVE settles
    // without moving.
    void alertDidEnd(int returnCode);

    // ---- graceful exit --------------------------------------------------------------
    // One tick: 0 disposes of every service, 1 to 4 wait, 5 to 49 check the
    // providers' pending work, 50 replies; the next tick comes 100 ms later.
    void gracefullyExit();
    int32_t exitState() const { return _exitState; }
    // Where the final reply goes (the shell's app_reply_to_terminate unless
    // a test sets another).
    std::function<void(bool)> replyToTerminate;

    const std::vector<NetInterface>& niList() const { return _niList; }
    // Renders the window into a PNG file; false when it cannot.
    bool grabWindowPNG(const std::string& path) const;
    // The rows as the table view shows them (tests): one vector per row.
    std::vector<std::vector<std::string>> viewRows() const;
    // From now on, after every change of the table, writes the table as
    // folder/window.txt (the headers, then one line per row, cells separated
    // by tabs) and the window as folder/window.png, each file replaced
    // whole. For whoever watches the running program from outside.
    void dumpWindowOnChange(const std::string& folder);

  private:
    ServiceListWindowController(std::vector<std::shared_ptr<AVService>> services, tdu_clock* clock);
    void _reloadRow(AVService* service);
    void _scheduleDump();
    void _dump();

    // owned
    std::vector<std::shared_ptr<AVService>> _serviceList;
    std::vector<NetInterface> _niList;
    int32_t _exitState = 0;
    std::unique_ptr<_slwc_window> _window;
    std::string _dumpFolder; // empty: no dumps
    bool _dumpPending = false;
    // not owned
    tdu_clock* _clock;
};
