/*
 * Exercises VariantInit, VariantClear and VariantCopy on plain values, strings and objects. Small
 * builders produce variants that own what they hold; the tests copy and clear these, then judge
 * the result by type tag, raw bytes, string contents or an object's reference count. The heap's
 * failure setting is shared by the whole process, so the fixture resets it after each test. Blocks
 * compiled outside Windows also pin down null strings, exhausted memory, null arguments and
 * unknown types.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/text_conversion.h"
#include "platform/com/variant.h"
#include "platform/heap.h"

namespace {

// An object on the stack that only counts its references.
class CountedObject final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Nothing is deleted at zero, so a test can still read the count after the last release. One
    // release too many would wrap the unsigned count to its maximum and fail the comparison.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
#if defined(_WIN32)
    // On Windows IDispatch declares these four as pure virtual, so the class could not be
    // instantiated without them.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
#endif

    // The first reference belongs to whichever variant MakeObject puts the object in.
    ULONG references = 1;
};

// The fill makes vt 0xABAB and gives unused bytes a known pattern, so stale contents cannot pass
// for an empty variant.
VARIANT Garbage() {
    VARIANT v;
    std::memset(&v, 0xAB, sizeof v);
    return v;
}

// The result owns its string and must go through VariantClear. Passing the length keeps embedded
// NULs, which a scan for the terminator would cut off.
VARIANT MakeBstr(const OleString& text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<unsigned int>(text.size()));
    return v;
}

// No AddRef happens here: the variant takes over the reference the object starts with, so clearing
// it brings the count from 1 to 0.
VARIANT MakeObject(VARTYPE vt, CountedObject* object) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    if (vt == VT_DISPATCH) {
        v.pdispVal = object;
    } else {
        v.punkVal = object;
    }
    return v;
}

class VariantTest : public testing::Test {
protected:
    // Also runs when a failed ASSERT leaves a test early, so a forced allocation failure cannot
    // leak into the next test.
    void TearDown() override { ztd::heap::FailAfter(-1); }
};

TEST_F(VariantTest, InitMakesEmpty) {
    VARIANT v = Garbage();
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

// The layout of the values that need no resources; each is set the way the layer sets it.
struct ValueCase {
    const char* name;
    VARTYPE vt;
    void (*set)(VARIANT&);
};

// Order matters: CopyClearsWhatDestHeld picks the I4 entry by its index, 2.
const std::vector<ValueCase> kValues = {
    {"Empty", VT_EMPTY, [](VARIANT&) {}},
    {"Null", VT_NULL, [](VARIANT&) {}},
    {"I4", VT_I4, [](VARIANT& v) { v.lVal = -123456789; }},
    {"I8", VT_I8, [](VARIANT& v) { v.llVal = -0x123456789ABCDEF; }},
    {"Bool", VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }},
    {"Error", VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; }},
};

// Bytes outside the chosen member stay 0xAB. For I4 only four bytes of the value are set, so
// comparing whole variants also covers the rest.
VARIANT MakeValue(const ValueCase& c) {
    VARIANT v = Garbage();
    v.vt = c.vt;
    c.set(v);
    return v;
}

TEST_F(VariantTest, ValuesClearAndCopy) {
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.name);
        VARIANT source = MakeValue(c);
        VARIANT dest;
        VariantInit(&dest);
        ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
        EXPECT_EQ(std::memcmp(&dest, &source, sizeof dest), 0);

        EXPECT_EQ(VariantClear(&source), S_OK);
        EXPECT_EQ(source.vt, VT_EMPTY);
        EXPECT_EQ(VariantClear(&dest), S_OK);
    }
}

TEST_F(VariantTest, ClearFreesBstr) {
    // A BSTR left behind shows up as a leak under the sanitizers.
    for (const OleString& text : {OleString(OLESTR("text")), OleString()}) {
        VARIANT v = MakeBstr(text);
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
    VARIANT null = MakeBstr(OLESTR(""));
    // Freeing the string and nulling the pointer leaves a VT_BSTR that holds null. Without the
    // nulling, VariantClear would free the same string twice.
    SysFreeString(null.bstrVal);
    null.bstrVal = nullptr;
    EXPECT_EQ(VariantClear(&null), S_OK);
}

TEST_F(VariantTest, ObjectsAreReleasedAndAddRefed) {
    for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
        SCOPED_TRACE(vt);
        CountedObject object;
        VARIANT source = MakeObject(vt, &object);
        VARIANT dest;
        VariantInit(&dest);

        ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
        EXPECT_EQ(dest.vt, vt);
        // punkVal and pdispVal share storage in the union, so this one comparison serves both
        // types.
        EXPECT_EQ(dest.punkVal, source.punkVal);
        EXPECT_EQ(object.references, 2u);

        EXPECT_EQ(VariantClear(&dest), S_OK);
        EXPECT_EQ(dest.vt, VT_EMPTY);
        EXPECT_EQ(object.references, 1u);
        EXPECT_EQ(VariantClear(&source), S_OK);
        EXPECT_EQ(object.references, 0u);
    }
}

TEST_F(VariantTest, NullObjectsAreFine) {
    for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
        SCOPED_TRACE(vt);
        VARIANT source = MakeObject(vt, nullptr);
        VARIANT dest;
        VariantInit(&dest);
        EXPECT_EQ(VariantCopy(&dest, &source), S_OK);
        EXPECT_EQ(dest.vt, vt);
        EXPECT_EQ(dest.punkVal, nullptr);
        EXPECT_EQ(VariantClear(&dest), S_OK);
        EXPECT_EQ(VariantClear(&source), S_OK);
    }
}

TEST_F(VariantTest, CopyOfBstrIsDeep) {
    const OleString text(OLESTR("a\0\u20AC"), 3);  // the whole length, past the NUL
    VARIANT source = MakeBstr(text);
    VARIANT dest;
    VariantInit(&dest);

    ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
    ASSERT_EQ(dest.vt, VT_BSTR);
    EXPECT_NE(dest.bstrVal, source.bstrVal);
    // Clearing the source first proves that dest has its own characters; a shared string would be
    // gone before the next check reads it.
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(OleString(dest.bstrVal, SysStringLen(dest.bstrVal)), text);
    EXPECT_EQ(VariantClear(&dest), S_OK);

#if !defined(_WIN32)
    // The stand-in keeps a null BSTR null; oleaut32 copies it as an empty one.
    VARIANT null = MakeBstr(OLESTR(""));
    SysFreeString(null.bstrVal);
    null.bstrVal = nullptr;
    ASSERT_EQ(VariantCopy(&dest, &null), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    EXPECT_EQ(dest.bstrVal, nullptr);
#endif
}

TEST_F(VariantTest, CopyClearsWhatDestHeld) {
    CountedObject held;
    VARIANT dest = MakeObject(VT_UNKNOWN, &held);
    VARIANT source = MakeBstr(OLESTR("new"));
    ASSERT_EQ(VariantCopy(&dest, &source), S_OK);
    // The copy released the old object, taking its count from 1 to 0.
    EXPECT_EQ(held.references, 0u);

    // The BSTR that dest now holds must be freed by the next copy.
    VARIANT number = MakeValue(kValues[2]);
    // An I4 owns nothing, so dest needs no clearing afterwards.
    ASSERT_EQ(VariantCopy(&dest, &number), S_OK);
    EXPECT_EQ(dest.lVal, number.lVal);
    EXPECT_EQ(VariantClear(&source), S_OK);
}

TEST_F(VariantTest, CopyOntoItselfChangesNothing) {
    VARIANT text = MakeBstr(OLESTR("same"));
    const BSTR before = text.bstrVal;
    // Clearing dest before reading the source would free the very string to be copied, so the same
    // pointer must survive.
    EXPECT_EQ(VariantCopy(&text, &text), S_OK);
    ASSERT_EQ(text.bstrVal, before);
    EXPECT_EQ(OleString(text.bstrVal), OLESTR("same"));
    EXPECT_EQ(VariantClear(&text), S_OK);

    CountedObject object;
    VARIANT v = MakeObject(VT_DISPATCH, &object);
    EXPECT_EQ(VariantCopy(&v, &v), S_OK);
    // Still 1: a self-copy must neither add a reference nor drop the one held.
    EXPECT_EQ(object.references, 1u);
}

#if !defined(_WIN32)
// The stand-in's own contract: it allocates from the heap that a test can make run out, and
// refuses the types it does not know. oleaut32 handles many more and takes no null arguments.
TEST_F(VariantTest, CopyOutOfMemoryLeavesDestEmpty) {
    CountedObject held;
    VARIANT dest = MakeObject(VT_UNKNOWN, &held);
    VARIANT source = MakeBstr(OLESTR("text"));
    // Set only after the source string exists, since building that needs an allocation too.
    ztd::heap::FailAfter(0);
    EXPECT_EQ(VariantCopy(&dest, &source), E_OUTOFMEMORY);
    ztd::heap::FailAfter(-1);
    // A failed copy does not restore dest: its old object is already released, and the empty tag
    // prevents a second release.
    EXPECT_EQ(dest.vt, VT_EMPTY);
    EXPECT_EQ(held.references, 0u);
    EXPECT_EQ(VariantClear(&source), S_OK);
}

TEST_F(VariantTest, NullArgumentsAreRefused) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
}

// VT_R8, a by-reference I4, an array of I4, and a value no type has.
TEST_F(VariantTest, UnknownTypesAreRefusedUntouched) {
    for (VARTYPE vt : {VARTYPE{5}, VARTYPE{0x4003}, VARTYPE{0x2003}, VARTYPE{0xFFFF}}) {
        SCOPED_TRACE(vt);
        VARIANT bad = Garbage();
        bad.vt = vt;
        const VARIANT before = bad;
        EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
        // A refused clear must not even reset vt; the whole variant stays byte for byte the same.
        EXPECT_EQ(std::memcmp(&bad, &before, sizeof bad), 0);

        CountedObject held;
        VARIANT dest = MakeObject(VT_UNKNOWN, &held);
        EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
        // Unlike running out of memory, a bad source type is refused before dest is cleared, so
        // dest keeps its object and the count stays 1.
        EXPECT_EQ(dest.vt, VT_UNKNOWN);
        EXPECT_EQ(held.references, 1u);

        // Shares the single reference with dest, so only one of the two could ever be cleared;
        // neither is.
        VARIANT source = MakeObject(VT_UNKNOWN, &held);
        EXPECT_EQ(VariantCopy(&bad, &source), DISP_E_BADVARTYPE);
        // A dest that cannot be cleared stops the copy without leaving an extra reference on the
        // source's object.
        EXPECT_EQ(held.references, 1u);
    }
}
#endif

}  // namespace
