#pragma once
// How the binding hands the records module's records to the library: type-checked addresses,
// contiguous arrays of C layouts for sequences and lists, and the fill's construction and sizing.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marshal.hpp"
#include "zqapi/enum_info.hpp"
#include "zqapi/enums.hpp"
#include "zqapi/record.hpp"
#include "zqapi/record_traits.hpp"
#include "zqapi/records.h"

namespace kestrane::zqapi_binding {

namespace detail {

template <class C>
const zqapi::RecordInfo& InfoOf() {
    return zqapi::RecordTraits<C>::Info();
}

// The C layout of a record the caller passes. A record of another type would let the library
// read or write past it, so it is refused before the call.
template <class C>
C* RecordAddress(zqapi::Record& r) {
    const zqapi::RecordInfo& want = InfoOf<C>();
    if (&r.info() != &want)
        throw std::invalid_argument(std::string("a ") + r.info().name + " record was given where " +
                                    want.name + " is expected");
    return static_cast<C*>(r.data());
}
template <class C>
C* RecordAddressOrNull(zqapi::Record* r) {
    return r ? RecordAddress<C>(*r) : nullptr;
}

// Decodes an int32 list element into enumeration E; a value that is no member fails when read.
template <class E>
struct EnumDecode {
    static E apply(int32_t v) { return zqapi::ToEnum<E>(v); }
};

inline zqapi::Value ToValue(const Text& t) {
    if (t.IsNull()) return zqapi::Value();
    return zqapi::Value(std::string(t.View()));
}
template <class T>
zqapi::Value ToValue(T v) {
    return zqapi::Value(v);
}

}  // namespace detail

// A contiguous array of C layouts of one record type, with whatever keeps their buffers alive.
class RecordBlock {
  public:
    RecordBlock(const zqapi::RecordInfo& info, size_t n)
        : info_(&info),
          n_(n),
          mem_((n * info.size + sizeof(std::max_align_t)) / sizeof(std::max_align_t) + 1) {}
    template <class C>
    C* Base() {
        return reinterpret_cast<C*>(mem_.data());
    }
    uint8_t* At(size_t i) { return reinterpret_cast<uint8_t*>(mem_.data()) + i * info_->size; }
    const zqapi::RecordInfo& info() const { return *info_; }
    size_t count() const { return n_; }
    std::vector<zqapi::Record> keep;      // records whose buffers the elements point at
    std::shared_ptr<zqapi::Store> store;  // buffers made by the elements' sizing step

  private:
    const zqapi::RecordInfo* info_;
    size_t n_;
    std::vector<std::max_align_t> mem_;
};

// An element of a RecordList: the record, read in place, and the list's memory kept alive.
class RecordRef {
  public:
    RecordRef(std::shared_ptr<RecordBlock> keep, zqapi::Record rec)
        : keep_(std::move(keep)), rec_(std::move(rec)) {}
    zqapi::Record& operator*() { return rec_; }
    zqapi::Record* operator->() { return &rec_; }
    const zqapi::Record& record() const { return rec_; }

  private:
    std::shared_ptr<RecordBlock> keep_;
    zqapi::Record rec_;
};

// The list that a sized out of records returns: its count is what the library's last call left,
// and an index at or beyond the records really made fails like any index out of range.
class RecordList {
  public:
    RecordList(std::shared_ptr<RecordBlock> block, size_t c) : block_(std::move(block)), c_(c) {}
    size_t size() const { return c_; }
    bool empty() const { return c_ == 0; }
    RecordRef operator[](ptrdiff_t i) const;
    std::string ToString() const;

  private:
    std::shared_ptr<RecordBlock> block_;
    size_t c_;
};

namespace detail {

// _RgCreate for a record type: n elements, each constructed (so its size member is set).
template <class C>
std::shared_ptr<RecordBlock> RecordArray(size_t n) {
    const zqapi::RecordInfo& info = InfoOf<C>();
    auto block = std::make_shared<RecordBlock>(info, n);
    block->keep.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        zqapi::Record proto(info);
        std::memcpy(block->At(i), proto.data(), info.size);
        block->keep.push_back(std::move(proto));
    }
    return block;
}

// _PSeq for records: a fresh array holding each record's C layout copied byte for byte; pointer
// members still point at the caller's buffers, which the array keeps alive during the call.
template <class C>
std::shared_ptr<RecordBlock> RecordSeq(const std::vector<zqapi::Record>& seq) {
    const zqapi::RecordInfo& info = InfoOf<C>();
    auto block = std::make_shared<RecordBlock>(info, seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
        zqapi::Record r = seq[i];
        std::memcpy(block->At(i), RecordAddress<C>(r), info.size);
        block->keep.push_back(std::move(r));
    }
    return block;
}

// Runs the sizing step of the first n elements.
inline void AllocElements(RecordBlock& block, size_t n) {
    for (size_t i = 0; i < n && i < block.count(); ++i) {
        zqapi::Record v = zqapi::Record::View(block.info(), block.At(i), block.store);
        v.Alloc();
        if (!block.store) block.store = v.store();
    }
}

}  // namespace detail
}  // namespace kestrane::zqapi_binding
