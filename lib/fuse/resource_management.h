// Users of releasable resources and the managers that may ask them to give resources back under
// pressure, least recently used first. The registry holds a do-nothing manager at its head; no
// real manager is made in this program, so no user is ever listed or asked.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/sync/monitor.h"

namespace sorvan::ResourceManagement {

class Manager;

class User {
public:
    enum State : std::int32_t { kNotListed = 0, kListed = 1, kChosen = 2, kReleasing = 3 };
    // What ReleaseResources answers.
    enum Result : int { kKept = 0, kReleased = 1, kReleasedDelete = 2 };

    User() = default;
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    virtual ~User() = default;
    virtual int ReleaseResources() = 0;

    State UserState() const { return state_; }

private:
    friend class Manager;
    State state_ = kNotListed;
    User* next_ = nullptr;
    User* previous_ = nullptr;
};

// The user type of manager slot N.
template <int N>
class SpecificUser : public User {};

// Receives pressure-level changes.
class Listener {
public:
    virtual ~Listener() = default;
    virtual void LevelChanged(int oldLevel, int newLevel) = 0;
};

class Manager {
public:
    // Links itself into the registry after its head.
    explicit Manager(std::uintptr_t id);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    virtual ~Manager();

    virtual int Query() { return -1; }
    virtual void OnReleaseStart() {}
    virtual void OnReleaseEnd() {}
    virtual void OnUserReleased(User*) {}

    // Marks `user` as the most recently used, listing it when it is not.
    virtual void Touch(User* user);
    // Takes `user` off the list; one being released by another thread is waited for when `wait`.
    virtual void Remove(User* user, bool wait);
    // Moves to `level` and asks the share of the oldest users that the level calls for to release
    // their resources. Whether any did.
    virtual bool ReleaseForLevel(int level, int percentage);
    virtual void AddListener(Listener* listener);
    virtual void RemoveListener(Listener* listener);

    int Level() const { return level_; }
    int Count();
    Manager* Next() const { return next_; }
    std::uintptr_t Id() const { return id_; }
    bool Lists(User* user);

protected:
    struct HeadTag {};
    explicit Manager(HeadTag) {}

private:
    friend Manager* Registry();
    void Unlink(User* user) REQUIRES(monitor_);

    std::uintptr_t id_ = 0;
    Manager* next_ = nullptr;
    int level_ = 0;
    User* oldest_ = nullptr;
    User* newest_ = nullptr;
    std::int32_t count_ = 0;
    std::vector<Listener*> listeners_;
    bool notifying_ = false;
    std::uint64_t releasingThread_ = static_cast<std::uint64_t>(-1);
    User* skipped_ = nullptr;
    Monitor monitor_{2};
};

// Does nothing: the registry's head.
class DummyManager final : public Manager {
public:
    DummyManager() : Manager(HeadTag{}) {}
    void Touch(User*) override {}
    void Remove(User*, bool) override {}
    bool ReleaseForLevel(int, int) override { return false; }
    void AddListener(Listener*) override {}
    void RemoveListener(Listener*) override {}
};

// The head of the list of managers, made on first use.
Manager* Registry();
// The manager listing `user`, or null.
Manager* FindManager(User* user);
// Every manager back to level 0 with nothing listed.
void ResetManagers();

}  // namespace sorvan::ResourceManagement
