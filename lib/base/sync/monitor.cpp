#include "lib/base/sync/monitor.h"

#include <algorithm>

#include "platform/win32/error.h"

namespace sorvan {

Monitor::Monitor(int channels) {
    InitializeCriticalSection(&section_);
    if (channels > 0) {
        Grow(channels);
    }
}

Monitor::~Monitor() {
    DeleteCriticalSection(&section_);
    while (freeList_ != nullptr) {
        WaitNode* node = freeList_;
        freeList_ = node->next;
        DestroyNode(node);
    }
    delete[] heads_;
    delete[] tails_;
}

// The primitive itself: the platform's critical section carries no annotations.
void Monitor::Enter() NO_THREAD_SAFETY_ANALYSIS {
    EnterCriticalSection(&section_);
}

// The primitive itself: the platform's critical section carries no annotations.
int Monitor::TryEnter() NO_THREAD_SAFETY_ANALYSIS {
    return TryEnterCriticalSection(&section_) ? 0 : -1;
}

// The primitive itself: the platform's critical section carries no annotations.
void Monitor::Leave() NO_THREAD_SAFETY_ANALYSIS {
    LeaveCriticalSection(&section_);
}

Monitor::WaitNode* Monitor::TakeNode() {
    if (freeList_ != nullptr) {
        WaitNode* node = freeList_;
        freeList_ = node->next;
        node->next = nullptr;
        return node;
    }
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        return nullptr;
    }
    return new WaitNode{event, nullptr};
}

void Monitor::PutNode(WaitNode* node) {
    node->next = freeList_;
    freeList_ = node;
}

void Monitor::DestroyNode(WaitNode* node) {
    CloseHandle(node->event);
    delete node;
}

void Monitor::Enqueue(int channel, WaitNode* node) {
    node->next = nullptr;
    if (tails_[channel] == nullptr) {
        heads_[channel] = node;
    } else {
        tails_[channel]->next = node;
    }
    tails_[channel] = node;
}

bool Monitor::Unlink(int channel, WaitNode* node) {
    WaitNode* previous = nullptr;
    for (WaitNode* current = heads_[channel]; current != nullptr;
         previous = current, current = current->next) {
        if (current != node) {
            continue;
        }
        if (previous == nullptr) {
            heads_[channel] = node->next;
        } else {
            previous->next = node->next;
        }
        if (tails_[channel] == node) {
            tails_[channel] = previous;
        }
        node->next = nullptr;
        return true;
    }
    return false;
}

int Monitor::Wait(int channel, int timeoutMs) {
    if (channel < 0 || channel >= channelCount_) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    WaitNode* node = TakeNode();
    if (node == nullptr) {
        return -1;
    }
    Enqueue(channel, node);

    Leave();
    const DWORD result =
        WaitForSingleObject(node->event, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    const DWORD waitError = GetLastError();
    Enter();

    if (result == WAIT_OBJECT_0) {
        PutNode(node);
        return 0;
    }
    // Timed out or failed. A node still queued was woken by nobody: take it off the queue, or a
    // later Signal would be spent on it and a real waiter never woken.
    if (Unlink(channel, node)) {
        PutNode(node);
        SetLastError(result == WAIT_TIMEOUT ? ERROR_TIMEOUT : waitError);
        return -1;
    }
    // A waker dequeued the node between the end of the wait and our return to the Monitor: the
    // wake-up is ours. Consume the event so the recycled node starts unsignalled; a node whose
    // event cannot be read is dropped rather than recycled.
    if (WaitForSingleObject(node->event, 0) == WAIT_OBJECT_0) {
        PutNode(node);
    } else {
        DestroyNode(node);
    }
    return 0;
}

void Monitor::Signal(int channel) {
    if (channel < 0 || channel >= channelCount_) {
        return;
    }
    WaitNode* node = heads_[channel];
    if (node == nullptr) {
        return;
    }
    heads_[channel] = node->next;
    if (heads_[channel] == nullptr) {
        tails_[channel] = nullptr;
    }
    node->next = nullptr;
    SetEvent(node->event);
}

void Monitor::Broadcast(int channel) {
    if (channel < 0 || channel >= channelCount_) {
        return;
    }
    while (heads_[channel] != nullptr) {
        Signal(channel);
    }
}

void Monitor::Grow(int newCount) {
    auto** heads = new WaitNode*[newCount]();
    auto** tails = new WaitNode*[newCount]();
    std::copy_n(heads_, channelCount_, heads);
    std::copy_n(tails_, channelCount_, tails);
    delete[] heads_;
    delete[] tails_;
    heads_ = heads;
    tails_ = tails;
    channelCount_ = newCount;
}

int Monitor::Waiters(int channel) const {
    int count = 0;
    if (channel >= 0 && channel < channelCount_) {
        for (const WaitNode* node = heads_[channel]; node != nullptr; node = node->next) {
            ++count;
        }
    }
    return count;
}

int Monitor::AddChannels(int n) {
    if (n < 0) {
        return -1;
    }
    if (n > 0) {
        Grow(channelCount_ + n);
    }
    return channelCount_;
}

void Monitor::ReserveNode() {
    if (freeList_ == nullptr) {
        if (WaitNode* node = TakeNode(); node != nullptr) {
            PutNode(node);
        }
    }
}

}  // namespace sorvan
