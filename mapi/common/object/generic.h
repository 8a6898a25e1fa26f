// CGeneric, the block that starts every MAPI object of the store (reference count, critical
// section, last error), and the frame every MAPI method of those objects runs in:
//
//   HRESULT CMessage::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
//       return RunMapiMethod(generic_, "CMessage::GetProps", kProfileMsgGetProps, MethodLock::kObject,
//           [&] { return HrValidateParameters(IMAPIProp_GetProps, tags, flags, count, values); },
//           [&]() -> HRESULT { ... the work, under the object's lock ... });
//   }
//
// The frame, in order: the profiler bracket of the method's code (before anything else); the
// argument check, whose failure ends the call at once and is not recorded; the wait for the
// object's lock in a bracket of its own (code 8); the body, whose exceptions become results
// (CatchAndMap); the lock and the bracket left; a non-zero result kept as the object's last error;
// a result whose low 16 bits lie in 0x1001-0x103F (our own codes, the server failures 0x80041001
// and up among them) returned as MAPI_E_EXTENDED_ERROR, which GetLastError then explains with
// BuildMapiError.
//
// Threading: the count and the last error may be touched from any thread; the lock is the
// object's critical section, which the body holds.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "lib/base/sync/thread_annotations.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_types.h"
#include "platform/win32/sync.h"

namespace sorvan {

// The component text every object gives in its MAPIERROR.
inline constexpr char kMapiErrorComponent[] = "Sorvan Raruderiz";

class CAPABILITY("mutex") CGeneric {
public:
    // Count 1, last error 0, the critical section made.
    CGeneric();
    CGeneric(const CGeneric&) = delete;
    CGeneric& operator=(const CGeneric&) = delete;
    // The critical section deleted; count and last error 0.
    ~CGeneric();

    // A count that has reached 0 stays 0 (a dying object is never revived). The new count.
    ULONG AddRefCount();
    // The new count; the caller destroys the object at 0.
    ULONG ReleaseCount();
    // Drops one reference only if the count is `expected`; false, nothing changed, otherwise.
    bool ReleaseCountFrom(ULONG expected) { return count_.ReleaseFrom(expected); }
    ULONG RefCount() const { return count_.Count(); }

    HRESULT LastError() const { return lastError_.load(); }
    void SetLastError(HRESULT result) { lastError_.store(result); }

    // Waits for the critical section inside a profiler bracket of code 8.
    void Lock() ACQUIRE();
    void Unlock() RELEASE();

    class SCOPED_CAPABILITY ScopedLock {
    public:
        explicit ScopedLock(CGeneric& object) ACQUIRE(object) : object_(object) { object_.Lock(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock() RELEASE() { object_.Unlock(); }

    private:
        CGeneric& object_;
    };

private:
    mapi::RefCount count_;
    std::atomic<HRESULT> lastError_{S_OK};
    CRITICAL_SECTION section_;
};

// True for the results the frame hands to MAPI as MAPI_E_EXTENDED_ERROR.
constexpr bool IsOwnResultCode(HRESULT result) {
    const ULONG low = static_cast<ULONG>(result) & 0xFFFF;
    return result != S_OK && low >= 0x1001 && low <= 0x103F;
}

// The end of the frame: keeps a non-zero result as the last error and maps own codes.
HRESULT FinishMapiMethod(CGeneric& object, HRESULT result);

// Whether the frame takes the object's lock around the body (a method that takes the back end's
// lock instead says kNone and takes it itself).
enum class MethodLock { kObject, kNone };

template <typename Validate, typename Body>
HRESULT RunMapiMethod(CGeneric& object, const char* name, int code, MethodLock lock, Validate&& validate,
                      Body&& body) noexcept NO_THREAD_SAFETY_ANALYSIS /* the lock is taken only for kObject */ {
    const MapiProfilerBracket bracket(code);
    const HRESULT valid = CatchAndMap(name, std::forward<Validate>(validate));
    if (FAILED(valid)) {
        return valid;
    }
    HRESULT result = S_OK;
    if (lock == MethodLock::kObject) {
        object.Lock();
        result = CatchAndMap(name, std::forward<Body>(body));
        object.Unlock();
    } else {
        result = CatchAndMap(name, std::forward<Body>(body));
    }
    return FinishMapiMethod(object, result);
}

// The frame of a method whose body reaches the server: the back end's mutex first (its wait
// profiled with code 8), then the object's lock, as the lock order puts them. The other order
// deadlocks with a thread that holds the back end's mutex and wants the object (a reply reader or
// the notification thread applying a change).
template <typename Validate, typename Body>
HRESULT RunMapiMethodWithBackEnd(CGeneric& object, CBackEnd* backEnd, const char* name, int code,
                                 Validate&& validate, Body&& body) noexcept {
    const MapiProfilerBracket bracket(code);
    const HRESULT valid = CatchAndMap(name, std::forward<Validate>(validate));
    if (FAILED(valid)) {
        return valid;
    }
    HRESULT result = S_OK;
    {
        std::optional<CBackEnd::ScopedLock> backEndLock;
        {
            const MapiProfilerBracket wait(kProfileLockWait);
            backEndLock.emplace(backEnd);
        }
        CGeneric::ScopedLock lock(object);
        result = CatchAndMap(name, std::forward<Body>(body));
    }
    return FinishMapiMethod(object, result);
}

// Waits for any lock (its Lock/Unlock pair or a scoped holder's constructor) inside a profiler
// bracket of code 8.
template <typename Acquire>
void WaitForLockProfiled(Acquire&& acquire) {
    const MapiProfilerBracket wait(kProfileLockWait);
    std::forward<Acquire>(acquire)();
}

// The language text that explains `result` (8000-8043 by the code, 8049 for any other).
std::uint32_t MapiErrorTextId(HRESULT result);

// GetLastError of every object: MAPI_E_EXTENDED_ERROR stands for the object's last error; any
// other code than the last error gives MAPI_E_NOT_FOUND and a null *error. Otherwise *error is a
// new MAPI allocation (zeroed, version 0, low-level error = the last error, context 0) with the
// error text and `component` chained to it: UTF-16 with MAPI_UNICODE in `flags`, else in the
// thread's ANSI code page. A failed allocation frees the structure and returns the failure.
[[nodiscard]] HRESULT BuildMapiError(const CGeneric& object, HRESULT result, ULONG flags, MAPIERROR** error,
                                     const char* component = kMapiErrorComponent);

}  // namespace sorvan
