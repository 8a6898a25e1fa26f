// The OLE structured-storage interfaces in the platform's method order, their flags and result
// codes, and MAPI's HrIStorageFromStream flags. The compound-file implementation is in
// platform/mapi/storage/ (storage_file.h).
#pragma once

#include "platform/mapi/mapi_interfaces.h"

using OLECHAR = WCHAR;
using SNB = OLECHAR**;

inline constexpr DWORD STGTY_STORAGE = 1;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
inline constexpr DWORD STGM_TRANSACTED = 0x00010000;
inline constexpr DWORD STGMOVE_MOVE = 0;
inline constexpr DWORD STGMOVE_COPY = 1;

inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = static_cast<HRESULT>(0x80030050);
inline constexpr HRESULT STG_E_INVALIDNAME = static_cast<HRESULT>(0x800300FC);
inline constexpr HRESULT STG_E_INVALIDHEADER = static_cast<HRESULT>(0x800300FB);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = static_cast<HRESULT>(0x80030109);
inline constexpr HRESULT STG_E_REVERTED = static_cast<HRESULT>(0x80030102);
inline constexpr HRESULT STG_E_INVALIDFLAG = static_cast<HRESULT>(0x800300FF);

// HrIStorageFromStream: where the storage starts in the stream, and whether it may be changed.
inline constexpr ULONG STGSTRM_RESET = 0x00000000;
inline constexpr ULONG STGSTRM_CURRENT = 0x10000000;
inline constexpr ULONG STGSTRM_MODIFY = 0x00000002;
inline constexpr ULONG STGSTRM_CREATE = 0x00001000;

inline constexpr IID IID_IEnumSTATSTG = MakeOleGuid(0x0000000D);

struct IEnumSTATSTG : public IUnknown {
    [[nodiscard]] virtual HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) = 0;
    [[nodiscard]] virtual HRESULT Skip(ULONG celt) = 0;
    [[nodiscard]] virtual HRESULT Reset() = 0;
    [[nodiscard]] virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;
};

struct IStorage : public IUnknown {
    [[nodiscard]] virtual HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1,
                                               DWORD reserved2, IStream** ppstm) = 0;
    [[nodiscard]] virtual HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode,
                                             DWORD reserved2, IStream** ppstm) = 0;
    [[nodiscard]] virtual HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1,
                                                DWORD reserved2, IStorage** ppstg) = 0;
    [[nodiscard]] virtual HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode,
                                              SNB snbExclude, DWORD reserved, IStorage** ppstg) = 0;
    [[nodiscard]] virtual HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude,
                                         IStorage* pstgDest) = 0;
    [[nodiscard]] virtual HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest,
                                                const OLECHAR* pwcsNewName, DWORD grfFlags) = 0;
    [[nodiscard]] virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    [[nodiscard]] virtual HRESULT Revert() = 0;
    [[nodiscard]] virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3,
                                               IEnumSTATSTG** ppenum) = 0;
    [[nodiscard]] virtual HRESULT DestroyElement(const OLECHAR* pwcsName) = 0;
    [[nodiscard]] virtual HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) = 0;
    [[nodiscard]] virtual HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime,
                                                  const FILETIME* patime, const FILETIME* pmtime) = 0;
    [[nodiscard]] virtual HRESULT SetClass(REFCLSID clsid) = 0;
    [[nodiscard]] virtual HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
    [[nodiscard]] virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
};
using LPSTORAGE = IStorage*;

// A storage over the compound file a stream holds (or makes there): `lpInterface` null or
// IID_IStorage. STGSTRM_CURRENT opens the file that starts at the stream's current position
// (else at its start); STGSTRM_CREATE makes a new, empty one; STGSTRM_MODIFY lets it be changed.
// The stream is read whole at opening; Commit of the storage writes the file back into the
// stream, from where it started, and sets the stream's size to its end. The storage keeps a
// reference on the stream. A file that is not a compound file is STG_E_INVALIDHEADER, a damaged
// one STG_E_DOCFILECORRUPT (neither ever hangs, reads past its data or allocates more than the
// file's size suggests).
[[nodiscard]] HRESULT HrIStorageFromStream(LPUNKNOWN lpUnkIn, LPCIID lpInterface, ULONG ulFlags,
                                           LPSTORAGE* lppStorageOut);
