// HrIStorageFromStream (declared in platform/mapi/storage.h) over the Compound File Binary format,
// read and written with libgsf (GsfInfileMSOle, GsfOutfileMSOle).
//
// The whole file is read into a tree of storages and streams when the storage is opened; each
// stream's bytes are a memory stream that OpenStream hands out as a clone (shared bytes, a position
// of its own). Changes stay in the tree until Commit of the root storage writes the whole file back
// into the stream it came from. Commit of a storage below the root commits nothing by itself.
//
// Hostile files: a file shorter than its header, without the signature, or with a byte order or
// sector size the format does not have is STG_E_INVALIDHEADER before libgsf sees it. Then, also
// before libgsf (which passes over some such damage), the structure: every chain (FAT, DIFAT,
// directory, mini FAT, mini stream, each stream) inside the file and sharing no sector with
// another, every directory entry reached once from the root, no storage deeper than 64 levels,
// every stream's size held by its chain; a file that fails is STG_E_DOCFILECORRUPT, as is one
// libgsf refuses or whose streams together are longer than the file.
//
// Element names are compared without regard to ASCII case and hold at most 31 characters. Names
// handed out by EnumElements are allocated with MAPIAllocateBuffer. CopyTo and MoveElementTo work
// through the interfaces, so the destination may be any storage (another file's too): CopyTo
// copies every element not excluded by interface (IID_IStream, IID_IStorage) or by name, and the
// class; an element of the destination with a copied name is replaced. Threading: one lock per
// file guards the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi/storage.h"

namespace mapi::storage {

// The opening checks and the tree of `size` bytes, without a stream: S_OK for a file that
// opens, else the result HrIStorageFromStream would give. For the fuzz target.
HRESULT CheckCompoundFile(const std::uint8_t* data, std::size_t size);

}  // namespace mapi::storage
