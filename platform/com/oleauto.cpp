/*
 * Implements length-prefixed texts, tagged values that own such texts or interface references, and
 * a picture object around an icon. Value clearing and copying rest on the text functions, so each
 * owned text has its own block and is freed once. Pictures take their counting and default
 * dispatch answers from DispatchObject, and a private interface id leads from an interface pointer
 * back to the picture's icon.
 */
#include "platform/com/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/dispatch_object.h"

namespace {

// The byte count sits in front of the characters.
struct BStrHead {
    std::uint32_t bytes;
};

// Comes to 1073741822 characters, or 2147483644 bytes, so the byte count fits its 32-bit field
// with room for the head and the terminator.
constexpr UINT kMaxChars = (std::numeric_limits<std::uint32_t>::max() - sizeof(BStrHead) - sizeof(OLECHAR)) /
                           sizeof(OLECHAR) / 2;

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
    if (chars > kMaxChars) {
        return nullptr;
    }
    const std::size_t bytes = std::size_t{chars} * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(BStrHead) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    BStrHead head{static_cast<std::uint32_t>(bytes)};
    std::memcpy(block, &head, sizeof head);
    auto* characters = reinterpret_cast<OLECHAR*>(block + sizeof(BStrHead));
    if (text != nullptr) {
        std::memcpy(characters, text, bytes);
    } else {
        std::memset(characters, 0, bytes);
    }
    // The terminator is not part of the stored count: five characters store 10 bytes in a block of
    // 16, made of 4 for the head, 10 for the text and 2 for the zero.
    characters[chars] = 0;
    return characters;
}

BSTR SysAllocString(LPCOLESTR text) {
    if (text == nullptr) {
        return nullptr;
    }
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        std::free(reinterpret_cast<unsigned char*>(text) - sizeof(BStrHead));
    }
}

UINT SysStringLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    BStrHead head{};
    // Reads the head just before the characters, so the pointer must be one that SysAllocStringLen
    // returned, not a plain string or a position inside a text.
    std::memcpy(&head, reinterpret_cast<unsigned char*>(text) - sizeof(BStrHead), sizeof head);
    return head.bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT* value) {
    if (value != nullptr) {
        std::memset(value, 0, sizeof *value);
    }
}

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    // An exact match on the tag: a kind combined with VT_BYREF falls to the default and nothing is
    // freed. Dispatch pointers can go through punkVal because IDispatch derives from IUnknown.
    switch (value->vt) {
    case VT_BSTR: SysFreeString(value->bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (value->punkVal != nullptr) {
            value->punkVal->Release();
        }
        break;
    default: break;
    }
    // Leaves vt at VT_EMPTY, so clearing the same value again releases nothing.
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) {
        return E_INVALIDARG;
    }
    // Without this, clearing the destination would free the very text about to be copied.
    if (destination == source) {
        return S_OK;
    }
    (void)VariantClear(destination);
    *destination = *source;
    // After the plain assignment both values hold the same pointer; each owning kind now gets its
    // own text or its own reference.
    switch (source->vt) {
    case VT_BSTR:
        if (source->bstrVal != nullptr) {
            destination->bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (destination->bstrVal == nullptr) {
                // Empties the tag too, so a failed copy does not pass for a VT_BSTR with a null
                // text.
                VariantInit(destination);
                return E_OUTOFMEMORY;
            }
        }
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (source->punkVal != nullptr) {
            source->punkVal->AddRef();
        }
        break;
    default: break;
    }
    return S_OK;
}

namespace com {

VARIANT MissingArgument() {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ERROR;
    value.scode = DISP_E_PARAMNOTFOUND;
    return value;
}

bool IsMissing(const VARIANT& value) {
    return value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND;
}

}  // namespace com

void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}

void _com_issue_errorex(HRESULT hr, REFIID source) {
    throw _com_error(hr, source);
}

namespace {

// Asked of a picture, answers the picture object itself (no reference taken).
constexpr IID kPictureSelf = {0x5D0C11A4, 0x3B6E, 0x4C12, {0x9A, 0x51, 0x7E, 0x20, 0xC4, 0x18, 0x6B, 0x93}};

// The picture: an IPictureDisp (an IDispatch without members here) over an icon.
class Picture final : public com::DispatchObject<> {
public:
    Picture(HICON icon, bool own) : icon_(icon), own_(own) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        // Gives the Picture pointer itself, which PictureIcon can cast straight back from void. As
        // no reference is taken, it must not be released and is good only while the caller's own
        // reference lasts.
        if (object != nullptr && riid == kPictureSelf) {
            *object = this;
            return S_OK;
        }
        return DispatchObject::QueryInterface(riid, object);
    }

    HICON Icon() const { return icon_; }

private:
    ~Picture() override {
        if (own_ && icon_ != nullptr) {
            (void)DestroyIcon(icon_);
        }
    }
    void* Answer(REFIID riid) override {
        return riid == IID_IPictureDisp ? static_cast<IDispatch*>(this) : nullptr;
    }

    HICON icon_;
    bool own_;
};

}  // namespace

HRESULT OleCreatePictureIndirect(const PICTDESC* description, REFIID riid, BOOL own, void** picture) {
    if (picture == nullptr) {
        return E_POINTER;
    }
    *picture = nullptr;
    if (description == nullptr || description->cbSizeofstruct != sizeof(PICTDESC) ||
        description->picType != PICTYPE_ICON) {
        return E_INVALIDARG;
    }
    auto* made = new (std::nothrow) Picture(description->icon.hicon, own != FALSE);
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The picture starts with one reference. After the Release only the caller's is left, or, for
    // an interface it does not answer, none, and the picture is deleted, along with the icon if it
    // was owned.
    const HRESULT hr = made->QueryInterface(riid, picture);
    made->Release();
    return hr;
}

namespace com {

HICON PictureIcon(IUnknown* picture) {
    void* self = nullptr;
    // An object of another kind does not know this id and fails the query, which keeps the cast
    // below to real pictures.
    if (picture == nullptr || FAILED(picture->QueryInterface(kPictureSelf, &self)) || self == nullptr) {
        return nullptr;
    }
    return static_cast<Picture*>(self)->Icon();
}

}  // namespace com
