/*
 * Gives mailboxes and named groups one interface, so that callers can search, edit and write
 * either kind through Address. A Single owns at most one record, while a Group owns its records
 * through an array of raw pointers that frees them with DeleteRecord. Searches return an index
 * that fits GetMember and RemoveMember, and writing appends to the caller's string, delegating
 * each mailbox to its NamedAddress.
 */
#include "lib/mail/address/address.h"

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/string_utils.h"

namespace sorvan {

namespace {

bool SameText(const char* field, const char* text) {
    return field != nullptr && text != nullptr && AsciiEqualIgnoreCase(field, text);
}

void DeleteRecord(void* value, std::uintptr_t) {
    delete static_cast<NamedAddress*>(value);
}

constexpr std::int32_t kMemberFanOut = 4;

}  // namespace

Single::Single(const char* name, const char* address)
    : record_(std::make_unique<NamedAddress>(nullptr, address)) {
    record_->SetDecodedName(name);
}

// A null record is accepted, which is why copying, both searches and Format test record_ before
// using it.
Single::Single(std::unique_ptr<NamedAddress> record) : record_(std::move(record)) {}

Single::Single(const Single& other)
    : Address(),
      record_(other.record_ == nullptr ? nullptr : std::make_unique<NamedAddress>(*other.record_)) {}

int Single::FindByAddress(const char* text) const {
    return record_ != nullptr && SameText(record_->GetAddress(), text) ? 0 : -1;
}

int Single::FindByName(const char* text) const {
    return record_ != nullptr && SameText(record_->GetName(), text) ? 0 : -1;
}

const char* Single::Format(std::string& out, bool encode) const {
    if (record_ == nullptr) {
        return out.c_str() + out.size();
    }
    return record_->Format(out, encode, true);
}

Group::Group(const char* name) : name_(StrDupNew(name)), members_(kMemberFanOut, DeleteRecord) {}

Group::Group(const Address& group) : Group(group.GetName()) {
    for (int i = 0; i < group.GetCount(); ++i) {
        if (const NamedAddress* member = group.GetMember(i)) {
            AddMember(std::make_unique<NamedAddress>(*member));
        }
    }
}

int Group::SetName(const char* name) {
    // The copy is made before reset frees the old text, so `name` may be the pointer that GetName
    // returned.
    name_.reset(StrDupNew(name));
    return 0;
}

NamedAddress* Group::GetMember(int i) const {
    return static_cast<NamedAddress*>(members_.PointerAt(i));
}

int Group::AddMember(std::unique_ptr<NamedAddress> record) {
    members_.AppendPointer(record.get());
    // Released only after the append: if that threw, the unique_ptr would still own the record and
    // free it.
    record.release();
    return 0;
}

int Group::RemoveMember(int i) {
    return members_.RemoveAt(i, true);
}

int Group::FindByAddress(const char* text) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (SameText(GetMember(i)->GetAddress(), text)) {
            return i;
        }
    }
    return -1;
}

int Group::FindByName(const char* text) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (SameText(GetMember(i)->GetName(), text)) {
            return i;
        }
    }
    return -1;
}

const char* Group::Format(std::string& out, bool encode) const {
    // An offset is kept because appending may reallocate the string and leave an earlier pointer
    // dangling. With "To: " already in `out`, start is 4 and the result points just past it.
    const std::size_t start = out.size();
    address_format::AppendPhrase(out, name_ != nullptr ? name_.get() : "", encode, true);
    out += ": ";
    FormatMembers(out, encode);
    out += ';';
    return out.c_str() + start;
}

const char* Group::FormatMembers(std::string& out, bool encode) const {
    const std::size_t start = out.size();
    for (int i = 0; i < GetCount(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        GetMember(i)->Format(out, encode, true);
    }
    return out.c_str() + start;
}

}  // namespace sorvan
