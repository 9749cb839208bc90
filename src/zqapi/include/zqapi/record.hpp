// The wrapper model of the recorder library's records: a record built by member name over its C
// layout, with accessors that convert text, arrays and GUIDs, the buffer allocation of the
// two-call fill, and the rendering to a mapping and to text.
//
// A Record is a handle: copying it copies the handle, not the memory. An owning Record keeps its
// memory and every buffer that its accessors or Alloc created alive for as long as any handle to
// it (or any view into it) exists. A view (a nested record, an array element, a callback payload)
// reads memory that belongs to someone else and is valid only while that memory is.
//
// Records are plain data without locks: a record belongs to the thread that built or received it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zqapi/enums.hpp"
#include "zqapi/record_info.hpp"
#include "zqapi/record_traits.hpp"
#include "zqapi/records.h"

namespace kestrane::zqapi {

// Failures of the wrapper model. Every accessor failure leaves the member unchanged.
class RecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Unknown or hidden member, or a write to a read-only count.
class AttributeError : public RecordError {
  public:
    using RecordError::RecordError;
};
// A value of the right type that the member cannot take (too long, not GUID text).
class ValueError : public RecordError {
  public:
    using RecordError::RecordError;
};
// A value of the wrong type for the member (absent for an array, text for a number).
class TypeError : public RecordError {
  public:
    using RecordError::RecordError;
};
// An array index outside the array.
class IndexError : public RecordError {
  public:
    using RecordError::RecordError;
};
// A length or count that the buffer allocation cannot honour.
class AllocError : public RecordError {
  public:
    using RecordError::RecordError;
};

using Bytes = std::vector<std::uint8_t>;

// A pointer or handle value carried as a number.
struct RawPointer {
    std::uintptr_t value = 0;
    bool operator==(const RawPointer&) const = default;
};

struct Store;
class Value;
using Sequence = std::vector<Value>;
// Ordered: construction applies the entries in this order.
using Mapping = std::vector<std::pair<std::string, Value>>;

class Record {
  public:
    // Builds a record of this type from a mapping of member names to values (see Construct).
    // Throws AttributeError for an entry that names a hidden member and the accessor failures of
    // the entries' members.
    explicit Record(const RecordInfo& info, const Mapping& init = {});
    template <class C>
    static Record Make(const Mapping& init = {}) {
        return Record(RecordTraits<C>::Info(), init);
    }
    // A view of memory that the caller owns (for instance a callback payload). `keep`, when
    // given, is kept alive by the view.
    static Record View(const RecordInfo& info, void* memory, std::shared_ptr<Store> keep = {});

    const RecordInfo& info() const { return *info_; }
    // The C layout, to pass to the library by address.
    void* data() const { return memory_; }
    std::size_t size() const { return info_->size; }
    // True for a record that owns its memory, false for a view.
    bool owning() const { return owning_; }

    // The C layout as its struct; throws TypeError when C is not this record's layout.
    template <class C>
    C& As() const {
        if (&RecordTraits<C>::Info() != info_) throw TypeError(std::string("not a ") + info_->name);
        return *static_cast<C*>(memory_);
    }

    // Reads a member through its accessor. Throws AttributeError for a name that is no member or a
    // hidden member ("'ZQAPI_NetworkRate' object has no attribute 'cbName'").
    Value Get(std::string_view name) const;
    // Writes a member through its accessor. Throws AttributeError for unknown and hidden members
    // and read-only counts, TypeError and ValueError for values the member cannot take.
    void Set(std::string_view name, const Value& value);

    // The buffer allocation of the two-call fill (`_Alloc`): sizes text and array members from
    // the lengths and counts that the library reported, in layout order, and forwards to nested
    // and pointed records. Throws AllocError when a size cannot be allocated.
    void Alloc();
    // The mapping of every visible member to its value, in layout order (`_Dict`).
    Mapping Dict() const;
    // "name: value, ..." with "VALUE_HIDDEN" for every password member.
    std::string Text() const;

    // Internal: the store that keeps this record's buffers.
    const std::shared_ptr<Store>& store() const { return store_; }

  private:
    Record(const RecordInfo& info, void* memory, std::shared_ptr<Store> store, bool owning)
        : info_(&info), memory_(memory), store_(std::move(store)), owning_(owning) {}

    const RecordInfo* info_;
    void* memory_;
    std::shared_ptr<Store> store_;
    bool owning_;
};

// A read-only indexed view over the elements of an array member (or an array the library
// returned). Elements of record type are live views; numbers are numbers; texts are decoded.
// A null `data` gives an empty view whatever the count says: a record that the library filled may
// carry a count beside an array pointer that it never set.
class ArrayView {
  public:
    ArrayView(ElemKind elem, const RecordInfo* record, const void* data, std::size_t count,
              std::shared_ptr<Store> keep = {}, const EnumInfo* decode = nullptr)
        : elem_(elem),
          record_(record),
          data_(data),
          count_(data ? count : 0),
          keep_(std::move(keep)),
          decode_(decode) {}

    std::size_t size() const { return count_; }
    // Element i; -count <= i < 0 counts from the end; any other index outside the array throws
    // IndexError. With a decoding enumeration, a value that is no member throws EnumValueError.
    Value At(std::ptrdiff_t i) const;
    // "[" + the elements' text forms joined by "; " + "]".
    std::string Text() const;
    ElemKind elem() const { return elem_; }
    const void* data() const { return data_; }

  private:
    ElemKind elem_;
    const RecordInfo* record_;
    const void* data_;
    std::size_t count_;
    std::shared_ptr<Store> keep_;
    const EnumInfo* decode_;
};

// A C array of records that the wrapper owns, for the library calls that fill or take arrays:
// `Create` makes n records each constructed with an empty mapping (so each has its size member
// set), `FromSequence` copies records and builds records from mappings, in order. Elements are
// views into the array; the array and every buffer of its elements live as long as any handle.
class RecordArray {
  public:
    static RecordArray Create(const RecordInfo& info, std::size_t n);
    template <class C>
    static RecordArray Create(std::size_t n) {
        return Create(RecordTraits<C>::Info(), n);
    }
    // Throws TypeError for an element that is neither a record of this type nor a mapping.
    static RecordArray FromSequence(const RecordInfo& info, const Sequence& items);

    const RecordInfo& info() const { return *info_; }
    // The first element's C layout (never null, also for an empty array).
    void* data() const { return data_; }
    std::size_t size() const { return count_; }
    Record At(std::size_t i) const;  // throws IndexError outside the array
    // Runs the buffer allocation of every element (between the fill calls of a sized array).
    void AllocEach();
    ArrayView View() const;

  private:
    RecordArray(const RecordInfo& info, void* data, std::size_t n, std::shared_ptr<Store> store)
        : info_(&info), data_(data), count_(n), store_(std::move(store)) {}
    const RecordInfo* info_;
    void* data_;
    std::size_t count_;
    std::shared_ptr<Store> store_;
};

// The value of a member: absent, a signed or unsigned integer, a floating number, text (UTF-8),
// bytes, a pointer value, a record, an array view, or (as input) a sequence or a mapping.
class Value {
  public:
    using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string,
                                 Bytes, RawPointer, Record, ArrayView, Sequence, Mapping>;

    Value() = default;
    Value(std::nullopt_t) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T v)
        : v_(static_cast<std::int64_t>(v)) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T v)
        : v_(static_cast<std::uint64_t>(v)) {}
    Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
    Value(double v) : v_(v) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(RawPointer p) : v_(p) {}
    Value(Record r) : v_(std::move(r)) {}
    Value(ArrayView a) : v_(std::move(a)) {}
    Value(Sequence s) : v_(std::move(s)) {}
    Value(Mapping m) : v_(std::move(m)) {}

    bool absent() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_integer() const {
        return std::holds_alternative<std::int64_t>(v_) ||
               std::holds_alternative<std::uint64_t>(v_);
    }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_record() const { return std::holds_alternative<Record>(v_); }
    bool is_array() const { return std::holds_alternative<ArrayView>(v_); }
    bool is_mapping() const { return std::holds_alternative<Mapping>(v_); }
    bool is_sequence() const { return std::holds_alternative<Sequence>(v_); }

    // Typed reads; each throws TypeError when the value holds something else.
    std::int64_t AsInt() const;    // unsigned values above INT64_MAX throw as well
    std::uint64_t AsUInt() const;  // the integer's bits as unsigned
    double AsDouble() const;       // integers convert
    const std::string& AsText() const;
    std::optional<std::string> AsOptText() const;  // absent gives nothing
    const Bytes& AsBytes() const;
    RawPointer AsPointer() const;
    const Record& AsRecord() const;
    const ArrayView& AsArray() const;
    const Sequence& AsSequence() const;
    const Mapping& AsMapping() const;

    // The text form used by the rendering: absent as "null", numbers in decimal, bytes as
    // lower-case hexadecimal, pointers as 0x..., records as their rendering, arrays bracketed.
    std::string Text() const;

    const Storage& storage() const { return v_; }

    // Integers compare by value across signedness; other kinds compare equal when they hold the
    // same data (records and views by address).
    friend bool operator==(const Value& a, const Value& b);

  private:
    Storage v_;
};

// Prints the value's text form (for test failure messages and logging).
void PrintTo(const Value& v, std::ostream* os);

// Looks up a member of a mapping by name.
const Value* FindEntry(const Mapping& m, std::string_view name);

}  // namespace kestrane::zqapi
