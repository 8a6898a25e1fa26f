/*
 * Keeps managers in one linked registry and each manager's users in a list ordered from least to
 * most recently used. Touch puts a user at the newest end; ReleaseForLevel takes users from the
 * oldest end, moves them from kChosen to kReleasing and calls ReleaseResources on them. Listener
 * and user callbacks run with the manager's monitor left, so a user's state tells Touch and Remove
 * what they may do meanwhile. Creating and destroying managers changes the registry's links under
 * a separate lock.
 */
#include "lib/fuse/resource_management.h"

#include <algorithm>
#include <mutex>

#include "lib/base/thread/thread.h"

namespace sorvan::ResourceManagement {
namespace {
std::mutex registryLock;
}  // namespace

Manager* Registry() {
    static DummyManager head;
    return &head;
}

Manager::Manager(std::uintptr_t id) : id_(id) {
    Manager* head = Registry();
    const std::lock_guard<std::mutex> hold(registryLock);
    next_ = head->next_;
    head->next_ = this;
}

Manager::~Manager() {
    // Lets the registry's head go without calling Registry() while that static is itself being
    // destroyed.
    if (id_ == 0 && next_ == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> hold(registryLock);
    for (Manager* m = Registry(); m != nullptr; m = m->next_) {
        if (m->next_ == this) {
            m->next_ = next_;
            break;
        }
    }
}

// Repairs the neighbours or the list's ends only; the caller adjusts count_ and state_.
void Manager::Unlink(User* user) {
    (user->previous_ != nullptr ? user->previous_->next_ : oldest_) = user->next_;
    (user->next_ != nullptr ? user->next_->previous_ : newest_) = user->previous_;
    user->next_ = user->previous_ = nullptr;
}

void Manager::Touch(User* user) {
    MonitorGuard hold(&monitor_);
    // A user picked for release is already off the list and stays off until its turn is over.
    if (user->state_ == User::kChosen || user->state_ == User::kReleasing) {
        return;
    }
    if (user->state_ == User::kListed) {
        Unlink(user);
    } else {
        ++count_;
    }
    user->state_ = User::kListed;
    user->previous_ = newest_;
    (newest_ != nullptr ? newest_->next_ : oldest_) = user;
    newest_ = user;
}

void Manager::Remove(User* user, bool wait) {
    MonitorGuard hold(&monitor_);
    for (;;) {
        if (user->state_ == User::kReleasing) {
            // Called from within ReleaseResources: waiting would block the thread that has to
            // finish the release. Setting skipped_ makes ReleaseForLevel ignore the result, so the
            // user is neither reported nor deleted there.
            if (releasingThread_ == Thread::CurrentId()) {
                skipped_ = user;
                return;
            }
            if (!wait) {
                return;
            }
            monitor_.Wait(0, -1);
            continue;
        }
        if (user->state_ == User::kListed) {
            Unlink(user);
            // A chosen user left count_ when it was picked, so only a listed one is subtracted
            // here.
            --count_;
        } else if (user->state_ == User::kChosen) {
            user->next_ = user->previous_ = nullptr;
        }
        user->state_ = User::kNotListed;
        return;
    }
}

bool Manager::ReleaseForLevel(int level, int percentage) {
    MonitorGuard hold(&monitor_);
    const int old = level_;
    if (level != old) {
        notifying_ = true;
        // Listeners are called from a copy with the monitor left. AddListener and RemoveListener
        // wait for notifying_ to clear, so LevelChanged must not call them on this manager.
        const std::vector<Listener*> listeners = listeners_;
        monitor_.Leave();
        for (Listener* listener : listeners) {
            listener->LevelChanged(old, level);
        }
        monitor_.Enter();
        notifying_ = false;
        monitor_.Broadcast(1);
    }
    int share = 0;
    switch (level) {
        case 0: share = percentage; break;
        case 1: share = old >= 1 ? 40 : 20; break;
        case 2: share = old >= 2 ? 80 : 60; break;
        case 3: share = 100; break;
        default: share = 0; break;
    }
    std::vector<User*> taken;
    if (share > 0 && count_ > 0) {
        // The added 1 makes any positive share take at least one user: going from level 0 to 1
        // with 10 users wants 20 * 10 / 100 + 1 = 3, and with 3 users 1.
        const std::int64_t want = level == 3 ? count_ : std::int64_t{share} * count_ / 100 + 1;
        while (oldest_ != nullptr && static_cast<std::int64_t>(taken.size()) < want) {
            User* user = oldest_;
            Unlink(user);
            --count_;
            user->state_ = User::kChosen;
            taken.push_back(user);
        }
    }
    releasingThread_ = Thread::CurrentId();
    bool released = false;
    for (User* user : taken) {
        if (user->state_ != User::kChosen) {
            continue;  // removed meanwhile
        }
        // Set before the monitor is left, so that a Remove from another thread sees the release
        // and can wait for the broadcast below.
        user->state_ = User::kReleasing;
        skipped_ = nullptr;
        monitor_.Leave();
        const int result = user->ReleaseResources();
        monitor_.Enter();
        const bool skip = skipped_ == user;
        user->state_ = User::kNotListed;
        monitor_.Broadcast(0);
        if (skip) {
            continue;
        }
        if (result == User::kReleased || result == User::kReleasedDelete) {
            released = true;
            monitor_.Leave();
            OnUserReleased(user);
            if (result == User::kReleasedDelete) {
                delete user;
            }
            monitor_.Enter();
        }
    }
    // Stored last: during the callbacks Level() still gives the old level.
    level_ = level;
    releasingThread_ = static_cast<std::uint64_t>(-1);
    return released;
}

void Manager::AddListener(Listener* listener) {
    MonitorGuard hold(&monitor_);
    while (notifying_) {
        monitor_.Wait(1, -1);
    }
    // Sorted by address, so adding a listener twice keeps one entry.
    const auto at = std::lower_bound(listeners_.begin(), listeners_.end(), listener);
    if (at == listeners_.end() || *at != listener) {
        listeners_.insert(at, listener);
    }
}

void Manager::RemoveListener(Listener* listener) {
    MonitorGuard hold(&monitor_);
    while (notifying_) {
        monitor_.Wait(1, -1);
    }
    const auto at = std::lower_bound(listeners_.begin(), listeners_.end(), listener);
    if (at != listeners_.end() && *at == listener) {
        listeners_.erase(at);
    }
}

int Manager::Count() {
    MonitorGuard hold(&monitor_);
    return count_;
}

bool Manager::Lists(User* user) {
    MonitorGuard hold(&monitor_);
    // Compares pointers without reading `user`; one already chosen for release is not found.
    for (User* u = oldest_; u != nullptr; u = u->next_) {
        if (u == user) {
            return true;
        }
    }
    return false;
}

Manager* FindManager(User* user) {
    for (Manager* m = Registry(); m != nullptr; m = m->Next()) {
        if (m->Lists(user)) {
            return m;
        }
    }
    return nullptr;
}

void ResetManagers() {
    for (Manager* m = Registry(); m != nullptr; m = m->Next()) {
        // Level 0 with percentage 0 gives a share of 0: listeners hear of a changed level, but no
        // user is asked to release.
        m->ReleaseForLevel(0, 0);
    }
}

}  // namespace sorvan::ResourceManagement
