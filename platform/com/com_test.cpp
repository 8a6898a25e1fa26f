// The COM runtime stand-in: texts and values, GUID strings, registration from the class table
// into a registry file and back, class objects found through the registry, event sources.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/class_table.h"
#include "platform/com/com_runtime.h"
#include "platform/com/connection_point.h"
#include "platform/com/oleauto.h"
#include "platform/mapi/com_object.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using win32::test::RegistryValueText;

// The literal has a zero at index 2, so a scan for the terminator would report 2 characters. The
// length 5 is passed in and read back from the stored byte count (10 bytes, 2 per character),
// which is how the part after the zero survives.
TEST(BStrTest, KeepsItsLengthAndEmbeddedZeros) {
    const char16_t text[] = u"ab\0cd";
    BSTR made = SysAllocStringLen(text, 5);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(SysStringLen(made), 5u);
    EXPECT_EQ(std::u16string(made, 5), std::u16string(text, 5));
    EXPECT_EQ(made[5], 0);
    SysFreeString(made);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // A null text with a length differs from the null text of SysAllocString above: it yields a
    // real block of that many zeros, for a caller to fill in.
    BSTR blank = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank[0], 0);
    EXPECT_EQ(SysStringLen(blank), 3u);
    SysFreeString(blank);
    // The length is refused before the text is read or memory is asked for, so a one-character
    // literal is enough here. The limit in SysAllocStringLen is 1073741822 characters, about half
    // of what is asked.
    EXPECT_EQ(SysAllocStringLen(u"x", 0x7FFFFFFF), nullptr) << "a length past the 32-bit byte count";
    com::BStr owned(u"Outlook");
    EXPECT_EQ(owned.Text(), u"Outlook");
}

// The copy must hold a different pointer, since both values are cleared in turn and a shared one
// would be freed twice. Comparing the copy's text before the source is cleared shows that it was
// filled as well.
TEST(VariantTest, CopiesOwnTheirTextAndClearsEmpty) {
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"16.0.0.0");
    VARIANT copy;
    // Needed before the copy: VariantCopy clears its destination first, and with an unset vt that
    // could free or release a garbage pointer.
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"16.0.0.0");
    EXPECT_EQ(VariantClear(&text), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&copy), S_OK);

    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT byRef;
    VariantInit(&byRef);
    // The combined tag is 0x400B, which matches none of the owning kinds in VariantClear. Only the
    // VARIANT itself is zeroed, and the flag it points to keeps its value.
    byRef.vt = VT_BYREF | VT_BOOL;
    byRef.pboolVal = &cancel;
    EXPECT_EQ(VariantClear(&byRef), S_OK) << "a value by reference owns nothing";
    EXPECT_EQ(cancel, VARIANT_FALSE);

    const VARIANT missing = com::MissingArgument();
    EXPECT_TRUE(com::IsMissing(missing));
    VARIANT error;
    VariantInit(&error);
    // The VT_ERROR tag alone does not mark a missing argument; the code beside it has to be
    // DISP_E_PARAMNOTFOUND, so an ordinary failure passed as an argument still counts as present.
    error.vt = VT_ERROR;
    error.scode = E_FAIL;
    EXPECT_FALSE(com::IsMissing(error));
}

TEST(GuidTextTest, ReadsOnlyTheBracedFormAndWritesItUpperCase) {
    const CLSID connect = {0x67BAD956, 0xDE55, 0x405B, {0xB8, 0x85, 0x73, 0x4C, 0x18, 0xFB, 0x43, 0x36}};
    struct Case {
        const char16_t* text;
        HRESULT expected;
    };
    // The first two texts differ only in letter case and give the same GUID. The others each break
    // one rule: no opening brace, no closing brace, a trailing character, a lost hyphen, a G among
    // the hex digits, a last group one digit short, nothing at all, and a brace alone.
    const Case cases[] = {
        {u"{67BAD956-DE55-405B-B885-734C18FB4336}", S_OK},
        {u"{67bad956-de55-405b-b885-734c18fb4336}", S_OK},
        {u"67BAD956-DE55-405B-B885-734C18FB4336", CO_E_CLASSSTRING},
        {u"{67BAD956-DE55-405B-B885-734C18FB4336", CO_E_CLASSSTRING},
        {u"{67BAD956-DE55-405B-B885-734C18FB4336}x", CO_E_CLASSSTRING},
        {u"{67BAD956DE55-405B-B885-734C18FB4336}", CO_E_CLASSSTRING},
        {u"{67BAD95G-DE55-405B-B885-734C18FB4336}", CO_E_CLASSSTRING},
        {u"{67BAD956-DE55-405B-B885-734C18FB433}", CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
        {u"{", CO_E_CLASSSTRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        CLSID read{};
        EXPECT_EQ(CLSIDFromString(c.text, &read), c.expected);
        // A refused text must leave the result all zeros, so digits read before the error may not
        // show through.
        EXPECT_TRUE(read == (c.expected == S_OK ? connect : CLSID{}));
    }
    EXPECT_EQ(CLSIDFromString(nullptr, nullptr), E_INVALIDARG);

    // The text takes 38 characters (32 hex digits, 4 hyphens, 2 braces) and the terminator makes
    // 39. A buffer of 38 is therefore refused with 0, and the count returned on success includes
    // the terminator.
    char16_t text[39];
    EXPECT_EQ(StringFromGUID2(connect, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(connect, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{67BAD956-DE55-405B-B885-734C18FB4336}");
}

// A class of the table: an IUnknown that locks the table while it lives.
class Counted final : public mapi::ComObject<IUnknown, IID_IUnknown> {
public:
    // The lock is held from construction to destruction, which is what lets CanUnloadNow report
    // S_FALSE while an object lives.
    explicit Counted(com::ClassTable& table) : table_(table) { table_.Lock(); }

private:
    // Private, so outside code can neither put a Counted on the stack nor delete it directly; its
    // life follows its references.
    ~Counted() override { table_.Unlock(); }

    // Held by reference and used in the destructor, so the table must outlive every object created
    // from it.
    com::ClassTable& table_;
};

// The creation reference is dropped after the query. On success the caller's reference is the one
// left; if the interface is refused, the Release ends the object and its destructor unlocks the
// table again.
HRESULT CreateCounted(com::ClassTable& table, REFIID riid, void** object) {
    auto* made = new Counted(table);
    const HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
}

// The repeated digits make the text form easy to match by eye: the first two bytes of the array
// become the fourth group (5555) and the other six the last group (666677778888).
constexpr CLSID kTestClass = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
constexpr GUID kTestAppId = {0x99990000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// One class and one extra key. The text value is given in the third field of its RegistryValue and
// the number in the fourth, so LoadBehavior reads back as "3" and Description as "A test".
com::ClassTable MakeTable() {
    return com::ClassTable({com::ClassEntry{kTestClass, "Test Class", "test.Thing.1", "test.Thing",
                                            "Apartment", true, &CreateCounted, ""}},
                           kTestAppId, "test",
                           {com::ExtraKey{"Software\\Host\\Addins\\test.Thing",
                                          {com::RegistryValue{"Description", REG_SZ, "A test", 0},
                                           com::RegistryValue{"LoadBehavior", REG_DWORD, "", 3}}}});
}

class ClassTableTest : public ::testing::Test {
protected:
    // Each test gets a fresh fixture and so its own registry file. TearDown runs before the
    // members are destroyed, so the registry file is switched while directory_ still exists.
    void SetUp() override {
        win32::SetRegistryFile(directory_ / "registry.reg");
        // A neighbour the registration must leave alone.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value is in bytes and includes the terminator: five letters and a
        // zero make 6.
        ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("other"), 6), ERROR_SUCCESS);
        (void)RegCloseKey(key);
    }
    void TearDown() override { win32::SetRegistryFile(""); }

    win32::test::TemporaryDirectory directory_;
};

TEST_F(ClassTableTest, RegistersPerUserOrMachineAndUnregistersExactlyThat) {
    com::ClassTable table = MakeTable();
    struct Case {
        bool perUser;
        HKEY classes;
        const char* prefix;
        HKEY extra;
    };
    // Per user, both the class keys and the extra key go under HKEY_CURRENT_USER, the class keys
    // below a prefix. For the machine, the class keys sit directly in HKEY_CLASSES_ROOT and the
    // extra key in HKEY_LOCAL_MACHINE. The first round removes all it wrote, so the second starts
    // without its keys.
    const Case cases[] = {{true, HKEY_CURRENT_USER, "Software\\Classes\\", HKEY_CURRENT_USER},
                          {false, HKEY_CLASSES_ROOT, "", HKEY_LOCAL_MACHINE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perUser ? "user" : "machine");
        ASSERT_EQ(table.Register(c.perUser, "/opt/lib/libtest.so"), S_OK);
        const std::string p = c.prefix;
        const std::string clsid = p + "CLSID\\{11112222-3333-4444-5555-666677778888}";
        EXPECT_EQ(RegistryValueText(c.classes, clsid.c_str(), nullptr), "Test Class");
        EXPECT_EQ(RegistryValueText(c.classes, clsid.c_str(), "AppID"),
                  "{99990000-1111-2222-3333-444455556666}");
        EXPECT_EQ(RegistryValueText(c.classes, (clsid + "\\InprocServer32").c_str(), nullptr),
                  "/opt/lib/libtest.so");
        EXPECT_EQ(RegistryValueText(c.classes, (clsid + "\\InprocServer32").c_str(), "ThreadingModel"),
                  "Apartment");
        EXPECT_EQ(RegistryValueText(c.classes, (clsid + "\\ProgID").c_str(), nullptr), "test.Thing.1");
        EXPECT_EQ(RegistryValueText(c.classes, (clsid + "\\VersionIndependentProgID").c_str(), nullptr),
                  "test.Thing");
        // "(no value)" means that the key exists without a default value, unlike the "(no key)"
        // expected after Unregister. The presence of Programmable is the whole information.
        EXPECT_EQ(RegistryValueText(c.classes, (clsid + "\\Programmable").c_str(), nullptr), "(no value)");
        // The two program names are linked differently: the one without a version leads to the
        // current versioned name, and the versioned one leads to the class.
        EXPECT_EQ(RegistryValueText(c.classes, (p + "test.Thing\\CurVer").c_str(), nullptr), "test.Thing.1");
        EXPECT_EQ(RegistryValueText(c.classes, (p + "test.Thing.1\\CLSID").c_str(), nullptr),
                  "{11112222-3333-4444-5555-666677778888}");
        EXPECT_EQ(RegistryValueText(c.classes, (p + "AppID\\{99990000-1111-2222-3333-444455556666}").c_str(),
                                    nullptr),
                  "test");
        EXPECT_EQ(RegistryValueText(c.extra, "Software\\Host\\Addins\\test.Thing", "LoadBehavior"), "3");
        EXPECT_EQ(RegistryValueText(c.extra, "Software\\Host\\Addins\\test.Thing", "Description"), "A test");

        ASSERT_EQ(table.Unregister(c.perUser), S_OK);
        EXPECT_EQ(RegistryValueText(c.classes, clsid.c_str(), nullptr), "(no key)");
        EXPECT_EQ(RegistryValueText(c.extra, "Software\\Host\\Addins\\test.Thing", "LoadBehavior"),
                  "(no key)");
        EXPECT_EQ(
            RegistryValueText(HKEY_CURRENT_USER,
                              "Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", nullptr),
            "other");
        // Unregistering twice succeeds, so a caller need not know whether the keys are still
        // there.
        EXPECT_EQ(table.Unregister(c.perUser), S_OK) << "nothing left to remove";
    }
}

TEST_F(ClassTableTest, ClassObjectsCountTheirObjectsAndTheRegistryFindsTheLibrary) {
    com::ClassTable table = MakeTable();
    IClassFactory* factory = nullptr;
    // A well-formed GUID that is not a class of the table, so the lookup itself has to refuse it.
    EXPECT_EQ(table.GetClassObject(kTestAppId, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(table.GetClassObject(kTestClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // A class object alone does not keep the library loaded; created objects and LockServer do.
    EXPECT_EQ(table.CanUnloadNow(), S_OK);
    IUnknown* object = nullptr;
    // The factory serves merely as some non-null outer object. Aggregation is refused, and the
    // checks below start with no object alive.
    EXPECT_EQ(factory->CreateInstance(factory, IID_IUnknown, reinterpret_cast<void**>(&object)), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    EXPECT_EQ(table.CanUnloadNow(), S_FALSE) << "an object lives";
    object->Release();
    EXPECT_EQ(table.CanUnloadNow(), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(table.CanUnloadNow(), S_FALSE);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();

    // Through the registry: not registered, then registered on a library that is not there.
    IUnknown* created = nullptr;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&created)),
              REGDB_E_CLASSNOTREG);
    // Register stores the path without needing the file to exist. The missing library shows up
    // only when an object is created, with a different error than an unregistered class.
    ASSERT_EQ(table.Register(true, directory_ / "libmissing.so"), S_OK);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&created)),
              CO_E_DLLNOTFOUND);
    // Registration wrote only an InprocServer32 key, so a request for a local server finds no
    // registration even though the class is known.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&created)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(created, nullptr);
}

// A sink recording the events it hears.
class RecordingSink final : public IDispatch {
public:
    // Only the two basic interfaces are answered, so a source with its own event interface must
    // fall back to IDispatch to connect this sink.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            AddRef();
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the sink lives on the test's stack. The count starts at
    // 1 for the test itself, so each reference a source holds shows up as one more.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        heard.push_back(member);
        // Of two arguments the first parameter is at index 1, because the block is filled in
        // reverse.
        if (params != nullptr && params->cArgs == 2) {
            firstArgument = params->rgvarg[1].lVal;
        }
        return answer;
    }

    ULONG refs = 1;
    std::vector<DISPID> heard;
    LONG firstArgument = 0;
    HRESULT answer = S_OK;
};

TEST(EventSourceTest, FiresToConnectedSinksWithArgumentsReversed) {
    constexpr IID kEvents = MakeOleGuid(0x0006304F);
    auto* source = new com::EventSource(kEvents, nullptr);
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(source->Advise(&sink, &cookie), S_OK);
    // The test's own reference and the one the connection keeps.
    EXPECT_EQ(sink.refs, 2u);
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_I4;
    first.lVal = 7;
    VARIANT second;
    VariantInit(&second);
    second.vt = VT_I4;
    second.lVal = 9;
    // The arguments 7 and 9 reach the sink as 9, 7; it reads index 1 and so records 7.
    EXPECT_EQ(source->Fire(0xF007, {first, second}), S_OK);
    EXPECT_EQ(sink.heard, std::vector<DISPID>{0xF007});
    EXPECT_EQ(sink.firstArgument, 7);
    // A sink that fails stays connected: its cookie is still valid for Unadvise below, and the
    // failed call counts among those it heard.
    sink.answer = E_ACCESSDENIED;
    EXPECT_EQ(source->Fire(1), E_ACCESSDENIED);
    EXPECT_EQ(source->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(source->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    // With no sink connected, Fire has nothing to fail and returns S_OK. The sink's list stays at
    // two entries, 0xF007 and 1.
    EXPECT_EQ(source->Fire(2), S_OK);
    EXPECT_EQ(sink.heard.size(), 2u) << "no longer connected";
    IConnectionPointContainer* container = nullptr;
    EXPECT_EQ(source->GetConnectionPointContainer(&container), E_UNEXPECTED);
    source->Release();
}

TEST(PictureTest, WrapsAnIconWithoutTakingIt) {
    PICTDESC description{};
    description.cbSizeofstruct = sizeof description;
    description.picType = PICTYPE_ICON;
    // The handle is only a number here, so passing FALSE for ownership matters: with TRUE the last
    // Release would hand it to DestroyIcon.
    description.icon.hicon = reinterpret_cast<HICON>(0x1234);
    IUnknown* picture = nullptr;
    ASSERT_EQ(OleCreatePictureIndirect(&description, IID_IPictureDisp, FALSE, reinterpret_cast<void**>(&picture)),
              S_OK);
    EXPECT_EQ(com::PictureIcon(picture), reinterpret_cast<HICON>(0x1234));
    picture->Release();
    // One wrong field is enough for a refusal. The variable still holds the released picture at
    // this point, so the null expected below shows that a failing call overwrites it.
    description.cbSizeofstruct = 20;
    EXPECT_EQ(OleCreatePictureIndirect(&description, IID_IPictureDisp, FALSE, reinterpret_cast<void**>(&picture)),
              E_INVALIDARG);
    EXPECT_EQ(picture, nullptr);
}

}  // namespace
