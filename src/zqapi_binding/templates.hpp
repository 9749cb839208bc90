#pragma once
// The wrapper templates: how each method of ZqApi drives its export and treats what comes back.
// Each takes the export call as a callable over the buffers and cells that the template makes.

#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "error.hpp"
#include "marshal.hpp"
#include "record_adapter.hpp"

namespace kestrane::zqapi_binding::detail {

template <class W>
inline constexpr W kAllOnes = std::numeric_limits<W>::max();

inline char* CStr(std::optional<std::string>& s) {
    return s ? s->data() : nullptr;
}

// Raise on nonzero. Id-like unsigned results are carried in Error as their 32-bit pattern.
template <class T>
void RaiseOnNonzero(T rc) {
    if (rc != 0) throw Error(static_cast<int32_t>(rc));
}

// Raise on negative; 0 and positive results are returned.
template <class T>
T RaiseOnNegative(T rc) {
    if (rc < 0) throw Error(static_cast<int32_t>(rc));
    return rc;
}

inline std::optional<std::string> TextResult(const char* p) {
    return safedecode(p);
}

inline std::string DecodeBuffer(const char* p, size_t n) {
    return safedecode(std::string_view(p, strnlen(p, n)));
}

// Text out: one call with a zero-filled buffer of cbDefault bytes.
template <class F>
std::string TextOut(F&& call) {
    std::vector<char> buf(cbDefault, 0);
    RaiseOnNonzero(call(buf.data(), cbDefault));
    return DecodeBuffer(buf.data(), buf.size());
}

// Zero-filled storage of n bytes with a valid address even when n is 0.
inline std::vector<char> ZeroBuffer(uint64_t n) {
    if (n > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
    std::vector<char> b(static_cast<size_t>(n) + 1, 0);
    return b;
}

// Sized out of text: a size query with a null buffer and the all-ones length cell, then a fill.
template <class W, class F>
std::string SizedText(F&& call) {
    W len = kAllOnes<W>;
    int32_t rc = call(nullptr, &len);
    if (len == kAllOnes<W>) throw Error(rc);
    auto buf = ZeroBuffer(len);
    size_t cap = static_cast<size_t>(len);
    RaiseOnNonzero(call(buf.data(), &len));
    return DecodeBuffer(buf.data(), cap);
}

// Two sized texts in one export: both cells must have been written by the size query.
template <class W, class F>
std::pair<std::string, std::string> SizedText2(F&& call) {
    W len1 = kAllOnes<W>, len2 = kAllOnes<W>;
    int32_t rc = call(nullptr, &len1, nullptr, &len2);
    if (len1 == kAllOnes<W> || len2 == kAllOnes<W>) throw Error(rc);
    auto b1 = ZeroBuffer(len1);
    auto b2 = ZeroBuffer(len2);
    size_t c1 = static_cast<size_t>(len1), c2 = static_cast<size_t>(len2);
    RaiseOnNonzero(call(b1.data(), &len1, b2.data(), &len2));
    return {DecodeBuffer(b1.data(), c1), DecodeBuffer(b2.data(), c2)};
}

// Sized out of bytes: every byte of the buffer at the size the query gave.
template <class W, class F>
std::vector<uint8_t> SizedBytes(F&& call) {
    W len = kAllOnes<W>;
    int32_t rc = call(nullptr, &len);
    if (len == kAllOnes<W>) throw Error(rc);
    auto buf = ZeroBuffer(len);
    size_t cap = static_cast<size_t>(len);
    RaiseOnNonzero(call(buf.data(), &len));
    return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(cap));
}

// Sized out of int32 numbers; the view's count is what the last call left in the cell, and it
// never reads beyond the array that was made.
template <class W, class F>
ArrayAt<int32_t> SizedNumbers(F&& call) {
    W len = kAllOnes<W>;
    int32_t rc = call(nullptr, &len);
    if (len == kAllOnes<W>) throw Error(rc);
    auto arr = _RgCreate<int32_t>(static_cast<size_t>(len));
    RaiseOnNonzero(call(arr->data(), &len));
    return ArrayAt<int32_t>(arr, static_cast<size_t>(len));
}

template <class Decode, class W, class F>
ArrayAt<int32_t, Decode> SizedEnums(F&& call) {
    W len = kAllOnes<W>;
    int32_t rc = call(nullptr, &len);
    if (len == kAllOnes<W>) throw Error(rc);
    auto arr = _RgCreate<int32_t>(static_cast<size_t>(len));
    RaiseOnNonzero(call(arr->data(), &len));
    return ArrayAt<int32_t, Decode>(arr, static_cast<size_t>(len));
}

// Sized out of records, in three calls: size query, counts and lengths, sizing step, fill.
template <class C, class W, class F>
RecordList SizedRecords(F&& call) {
    W len = kAllOnes<W>;
    int32_t rc = call(nullptr, &len);
    if (len == kAllOnes<W>) throw Error(rc);
    auto block = RecordArray<C>(static_cast<size_t>(len));
    (void)call(block->template Base<C>(), &len);  // only fills counts and lengths
    AllocElements(*block, static_cast<size_t>(len));
    RaiseOnNonzero(call(block->template Base<C>(), &len));
    return RecordList(block, static_cast<size_t>(len));
}

// Record fill: the first call lets the library write counts and lengths (its result is not
// looked at), the sizing step makes the buffers, the second call fills them. `preset` holds the
// key members that the fresh record is constructed with.
template <class C, class F>
zqapi::Record RecordFill(F&& call, const zqapi::Mapping& preset = {}) {
    zqapi::Record r(InfoOf<C>(), preset);
    C* p = static_cast<C*>(r.data());
    (void)call(p);
    r.Alloc();
    RaiseOnNonzero(call(p));
    return r;
}

// JPEG frame out: the size query must give a positive size.
template <class F>
std::vector<uint8_t> FrameJpeg(F&& call) {
    int32_t n = call(nullptr, 0);
    if (n <= 0) throw Error(n);
    std::vector<uint8_t> buf(static_cast<size_t>(n), 0);
    int32_t got = call(reinterpret_cast<char*>(buf.data()), buf.size());
    if (got < 0) throw Error(got);
    return _RgbTrunc(std::move(buf), got);
}

// Bitmap frame out: three calls with one header; the middle one is not checked.
template <class F>
std::pair<std::vector<uint8_t>, DibHeader> FrameDib(F&& call) {
    DibHeader h;
    int32_t n = call(nullptr, 0, &h);
    if (n <= 0) throw Error(n);
    std::vector<uint8_t> buf(static_cast<size_t>(n), 0);
    (void)call(reinterpret_cast<char*>(buf.data()), buf.size(), &h);
    h._Alloc();
    int32_t got = call(reinterpret_cast<char*>(buf.data()), buf.size(), &h);
    if (got < 0) throw Error(got);
    return {_RgbTrunc(std::move(buf), got), h};
}

// Blob view: a byte view of library memory, neither copied nor freed.
template <class P, class W, class F>
Mem BlobView(F&& call) {
    P addr = nullptr;
    W len = 0;
    RaiseOnNonzero(call(&addr, &len));
    if (!addr && len == 0) return Mem();          // success with nothing to show
    return _Mem(addr, static_cast<size_t>(len));  // a null address with a length fails
}

// Values out: N int32 cells holding 0, returned in prototype order.
template <size_t N, class F>
auto ValuesOut(F&& call) {
    std::array<int32_t, N> v{};
    return [&]<size_t... I>(std::index_sequence<I...>) {
        RaiseOnNonzero(call(&v[I]...));
        return std::make_tuple(v[I]...);
    }
    (std::make_index_sequence<N>{});
}

}  // namespace kestrane::zqapi_binding::detail
