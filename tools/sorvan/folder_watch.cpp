/*
 * Watches a store and one folder's contents table for a set number of seconds and prints each
 * notification it can describe as a line of text or JSON. WatchFolder advises two
 * reference-counted sinks: one prints, the other follows the loss and return of the store's
 * connection and prints through the first one's lock. Notifications may arrive on other threads,
 * while the calling thread only sleeps and looks at the clock and an interrupt flag set by the
 * signal handler. After the wait the printing advises end, and then either a closing count is
 * printed or a connection still lost makes the watch fail.
 */
#include "tools/sorvan/folder_watch.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "mapi/msgstore/ms_store.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/json_output.h"

namespace sorvan::cli {
namespace {

// fnevExtended is left out because the connection events go to their own sink, and
// fnevTableModified because table changes are advised on the contents table itself.
constexpr ULONG kStoreEvents = fnevNewMail | fnevObjectCreated | fnevObjectDeleted | fnevObjectModified |
                               fnevObjectMoved | fnevObjectCopied | fnevSearchComplete;
// The store's own events: its folder watcher lost or got back its connection.
constexpr ULONG kConnectionEvents = fnevExtended;
// How often the waiting thread looks at the clock and the interrupt; not a delay of any notification.
constexpr auto kPoll = std::chrono::milliseconds(50);

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Only stores to a lock-free atomic, which a signal handler may do; printing or locking here could
// deadlock with the thread it interrupted. The waiting loop sees the flag at its next poll.
extern "C" void OnInterrupt(int) {
    interrupted.store(true);
}

const char* ObjectName(ULONG type) {
    switch (type) {
        case MAPI_STORE:
            return "store";
        case MAPI_FOLDER:
            return "folder";
        case MAPI_MESSAGE:
            return "message";
        case MAPI_ATTACH:
            return "attachment";
        default:
            return "object";
    }
}

// An unlisted change still gets a name, so a table notification never goes unprinted, unlike an
// event that ObjectEventName does not know.
const char* TableChangeName(ULONG change) {
    switch (change) {
        case TABLE_CHANGED:
            return "changed";
        case TABLE_ERROR:
            return "error";
        case TABLE_ROW_ADDED:
            return "row_added";
        case TABLE_ROW_DELETED:
            return "row_deleted";
        case TABLE_ROW_MODIFIED:
            return "row_modified";
        case TABLE_SORT_DONE:
            return "sort_done";
        case TABLE_RESTRICT_DONE:
            return "restrict_done";
        case TABLE_SETCOL_DONE:
            return "setcol_done";
        case TABLE_RELOAD:
            return "reload";
        default:
            return "unknown";
    }
}

// Null means that this is not an object event, and DescribeNotification then goes on to its later
// cases.
const char* ObjectEventName(ULONG event) {
    switch (event) {
        case fnevObjectCreated:
            return "created";
        case fnevObjectDeleted:
            return "deleted";
        case fnevObjectModified:
            return "modified";
        case fnevObjectMoved:
            return "moved";
        case fnevObjectCopied:
            return "copied";
        default:
            return nullptr;
    }
}

// The class pointer is typed as one string kind but may hold either: MAPI_UNICODE in ulFlags (not
// in ulMessageFlags) says whether it is UTF-16, to be converted, or 8-bit, taken byte for byte. A
// null pointer gives an empty class.
std::string MessageClass(const NEWMAIL_NOTIFICATION& mail) {
    if (mail.lpszMessageClass == nullptr) {
        return "";
    }
    if ((mail.ulFlags & MAPI_UNICODE) != 0) {
        return win32::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(mail.lpszMessageClass)));
    }
    return reinterpret_cast<const char*>(mail.lpszMessageClass);
}

// An advise sink's IUnknown: freed by its last Release, whatever thread that is.
class Sink : public IMAPIAdviseSink {
public:
    // Virtual because Release deletes through the base class, and the derived sinks have members
    // of their own to destroy.
    virtual ~Sink() = default;
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is kept in a local: once it is decremented another thread may free the object,
        // so references_ must not be read again.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    // Starts at one for the creator, whose reference SinkRelease gives back.
    std::atomic<ULONG> references_{1};
};

// Prints every notification it is given, whatever thread calls it.
class PrintingSink final : public Sink {
public:
    explicit PrintingSink(bool json) : json_(json) {}
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
        // Held for the whole batch, so the lines of one call stay together and printed_ needs no
        // atomic.
        std::lock_guard lock(mutex_);
        for (ULONG k = 0; k < cNotif && lpNotifications != nullptr; ++k) {
            const std::string line = DescribeNotification(lpNotifications[k], json_);
            // An event without a description is neither printed nor counted.
            if (!line.empty()) {
                std::printf("%s\n", line.c_str());
                ++printed_;
            }
        }
        // Output to a pipe is block-buffered, so without the flush a reader would not see the
        // lines as they happen.
        std::fflush(stdout);
        return 0;
    }
    // Keeps lines whole: the closing line is printed under the same lock.
    template <typename Body>
    void Locked(Body body) {
        // The mutex is not recursive: a body that called Locked or OnNotify on this sink would
        // deadlock.
        std::lock_guard lock(mutex_);
        body(printed_);
        std::fflush(stdout);
    }

private:
    const bool json_;
    std::mutex mutex_;
    unsigned printed_ = 0;
};

// Hears the store's folder watcher lose and get back its connection (the store's extended events,
// through a store-wide advise): the watch says so at once, and ends failed when the connection was
// lost at its end.
class ConnectionSink final : public Sink {
public:
    // The printer is borrowed without an AddRef, so it must outlive every notification to this
    // sink.
    explicit ConnectionSink(PrintingSink* printer, bool json) : printer_(printer), json_(json) {}
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
        for (ULONG k = 0; k < cNotif && lpNotifications != nullptr; ++k) {
            const NOTIFICATION& n = lpNotifications[k];
            // info is a union, and its ext member is valid only for an extended event.
            if (n.ulEventType != fnevExtended) {
                continue;
            }
            if (n.info.ext.ulEvent == kEventWatcherLost) {
                // Told once a loss: the watcher reports each failed attempt to get back.
                if (!lost_.exchange(true)) {
                    lostAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
                    // Printed under the printer's lock so that it cannot split another line; the
                    // notification count stays as it is.
                    printer_->Locked([&](unsigned) {
                        std::fputs(json_ ? (JsonLine({{"event", "connection_lost"}}) + "\n").c_str()
                                         : "the connection to the server is lost: nothing is heard until it "
                                           "comes back (tried again every few seconds)\n",
                                   stdout);
                    });
                }
            } else if (n.info.ext.ulEvent == kEventWatcherRestored) {
                // The exchange yields the former state, so a return is told only when a loss was
                // told before it.
                if (lost_.exchange(false)) {
                    printer_->Locked([&](unsigned) {
                        std::fputs(json_ ? (JsonLine({{"event", "connection_restored"}}) + "\n").c_str()
                                         : "the connection to the server is back; the folder is read again\n",
                                   stdout);
                    });
                }
            }
        }
        return 0;
    }
    // The present state, not the history: a loss that was followed by a return reads as false.
    bool Lost() const { return lost_.load(); }
    std::chrono::steady_clock::time_point LostAt() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lostAt_.load()));
    }

private:
    PrintingSink* printer_;
    const bool json_;
    std::atomic<bool> lost_{false};
    // The clock's raw tick count, since an atomic needs a plain value here; LostAt turns it back
    // into a time point and means something only after a loss.
    std::atomic<std::chrono::steady_clock::rep> lostAt_{0};
};

// Gives up one reference instead of deleting, so a sink that someone else still holds lives on
// after its unique_ptr.
struct SinkRelease {
    void operator()(Sink* sink) const { sink->Release(); }
};
struct ViewRelease {
    void operator()(IMAPITable* view) const { view->Release(); }
};
// The process's interrupt handlers for the watch's duration.
class InterruptScope {
public:
    InterruptScope() {
        // Cleared before the handlers go in: an interrupt left from an earlier watch does not end
        // this one, and one caught from here on is not wiped out.
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    ~InterruptScope() {
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

}  // namespace

// The event type is checked before its member of the info union is read. Events outside these
// cases, such as fnevExtended, give an empty string, which the printing sink skips. For example, a
// table notification with TABLE_ROW_ADDED becomes "table: row_added".
std::string DescribeNotification(const NOTIFICATION& n, bool json) {
    if (n.ulEventType == fnevNewMail) {
        const std::string type = MessageClass(n.info.newmail);
        const ULONG flags = n.info.newmail.ulMessageFlags;
        if (json) {
            return JsonLine({{"event", "new_mail"}, {"class", type}, {"flags", flags}});
        }
        // The text form takes ten characters and a terminator, 11 of the 16 bytes: flags of 17
        // read "0x00000011" here, while the JSON line above carries the number 17.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(flags));
        return "new mail: " + Printable(type) + " (flags " + hex + ")";
    }
    if (const char* name = ObjectEventName(n.ulEventType); name != nullptr) {
        const char* object = ObjectName(n.info.obj.ulObjType);
        return json ? JsonLine({{"event", name}, {"object", object}}) : std::string(name) + ": " + object;
    }
    if (n.ulEventType == fnevTableModified) {
        const char* change = TableChangeName(n.info.tab.ulTableEvent);
        return json ? JsonLine({{"event", "table"}, {"change", change}}) : std::string("table: ") + change;
    }
    if (n.ulEventType == fnevSearchComplete) {
        return json ? JsonLine({{"event", "search_complete"}}) : "search complete";
    }
    return "";
}

// Returns S_OK when the time runs out and also when an interrupt ends the wait early. Each failure
// returned here fills *error, so error must not be null. With zero seconds the loop is skipped and
// the opening and closing lines still appear.
HRESULT WatchFolder(IMsgStore* store, const FolderRow& folder, const WatchRequest& request,
                    std::string* error, const std::function<void()>& opened) {
    // Declared before the connection sink, so destroyed after it, as that one keeps a raw pointer
    // to this printer.
    std::unique_ptr<PrintingSink, SinkRelease> sink(new PrintingSink(request.json));
    std::unique_ptr<ConnectionSink, SinkRelease> connectionSink(new ConnectionSink(sink.get(), request.json));
    ULONG_PTR connectionEvents = 0;
    // Advised first, so a connection lost while the folder is still being opened is noticed too.
    HRESULT result = store->Advise(0, nullptr, kConnectionEvents, connectionSink.get(), &connectionEvents);
    if (FAILED(result)) {
        *error = "the store's Advise failed";
        return result;
    }
    // Unadvised before the sinks go (they are released after this scope's end).
    struct ConnectionScope {
        IMsgStore* store;
        ULONG_PTR connection;
        // Runs on every return below. The printing advise on the store has no such guard, so each
        // early return after it must unadvise storeConnection itself.
        ~ConnectionScope() { static_cast<void>(store->Unadvise(connection)); }
    } connectionScope{store, connectionEvents};
    ULONG_PTR storeConnection = 0;
    // No entry id is given, so this covers the store and not just the watched folder: changes
    // elsewhere in it can be printed too. Lines may appear even before the "watching" line.
    result = store->Advise(0, nullptr, kStoreEvents, sink.get(), &storeConnection);
    if (FAILED(result)) {
        *error = "the store's Advise failed";
        return result;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    result = OpenById(store, folder.entryId, &IID_IMAPIFolder, 0, &type, &object);
    if (FAILED(result)) {
        static_cast<void>(store->Unadvise(storeConnection));
        *error = "the folder " + folder.path + " did not open";
        return result;
    }
    Holder<IUnknown> held(object);
    // Optional, as calling an empty std::function would throw. It runs on this thread with the
    // store already advised but the contents table not yet opened.
    if (opened) {
        opened();
    }
    LPMAPITABLE contents = nullptr;
    // The cast relies on OpenById having been asked for IID_IMAPIFolder.
    result = static_cast<IMAPIFolder*>(object)->GetContentsTable(0, &contents);
    if (FAILED(result)) {
        static_cast<void>(store->Unadvise(storeConnection));
        *error = "the contents table of " + folder.path + " did not open";
        return result;
    }
    std::unique_ptr<IMAPITable, ViewRelease> view(contents);
    ULONG_PTR viewConnection = 0;
    // The same sink serves store and table, so one new message can give two lines, "created:
    // message" and "table: row_added", and count as two.
    result = view->Advise(fnevTableModified, sink.get(), &viewConnection);
    if (FAILED(result)) {
        static_cast<void>(store->Unadvise(storeConnection));
        *error = "the contents table's Advise failed";
        return result;
    }

    {
        // In place before the "watching" line, so whoever reacts to that line can already
        // interrupt cleanly. The block ends before the teardown, where Ctrl-C has its previous
        // effect again.
        InterruptScope scope;
        sink->Locked([&](unsigned) {
            if (request.json) {
                const nlohmann::ordered_json watching = {
                    {"event", "watching"}, {"folder", folder.path}, {"seconds", request.seconds}};
                std::printf("%s\n", JsonLine(watching).c_str());
            } else {
                std::printf("watching %s for %u s (Ctrl-C ends)\n", Printable(folder.path).c_str(),
                            request.seconds);
            }
        });
        // Counted from here, so the time spent opening does not shorten the watch; a steady clock
        // ignores changes to the system time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(request.seconds);
        while (!interrupted.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(kPoll);
        }
    }
    static_cast<void>(view->Unadvise(viewConnection));
    static_cast<void>(store->Unadvise(storeConnection));
    // The connection advise is still active here, so this is the latest known state. The seconds
    // are cut to whole ones: a loss 7.9 s ago is reported as 7 s. This path returns without the
    // closing count.
    if (connectionSink->Lost()) {
        // Blind at the end: what happened since is unknown, and the watch says it failed.
        const auto blind = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                            connectionSink->LostAt());
        *error = "the connection to the server was lost " + std::to_string(blind.count()) +
                 " s before the end and did not come back: the changes of that time were not heard";
        return MAPI_E_NETWORK_ERROR;
    }
    // The total is of notification lines only; the "watching" line and the connection lines are
    // not in it.
    sink->Locked([&](unsigned printed) {
        if (request.json) {
            std::printf("%s\n", JsonLine({{"ok", true}, {"notifications", printed}}).c_str());
        } else {
            std::printf("%u notifications\n", printed);
        }
    });
    return S_OK;
}

}  // namespace sorvan::cli
