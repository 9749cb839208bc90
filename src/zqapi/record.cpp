#include "zqapi/record.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "zqapi/text.hpp"

namespace kestrane::zqapi {

// What keeps a record's memory and buffers alive. Buffers are owned per pointer slot, so writing a
// member again releases what the wrapper stored there before; buffers of records copied in byte
// for byte are kept for as long as the store lives, since the copied pointers still point to them.
struct Store {
    std::shared_ptr<std::max_align_t[]> memory;
    std::map<const void*, std::shared_ptr<void>> owned;
    std::map<const void*, std::shared_ptr<Store>> records;
    std::vector<std::shared_ptr<void>> kept;
};

namespace {

// The largest buffer that the allocation of a two-call fill makes; a reported length beyond this
// is treated as one that cannot be allocated.
constexpr std::uint64_t kMaxFillBytes = std::uint64_t{1} << 30;

std::uint8_t* At(void* mem, std::size_t off) {
    return static_cast<std::uint8_t*>(mem) + off;
}
const std::uint8_t* At(const void* mem, std::size_t off) {
    return static_cast<const std::uint8_t*>(mem) + off;
}

template <class T>
T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void StoreTo(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

Value ReadNumber(const void* p, NumType t) {
    switch (t) {
        case NumType::I8:
            return Load<std::int8_t>(p);
        case NumType::U8:
            return Load<std::uint8_t>(p);
        case NumType::I16:
            return Load<std::int16_t>(p);
        case NumType::U16:
            return Load<std::uint16_t>(p);
        case NumType::I32:
            return Load<std::int32_t>(p);
        case NumType::U32:
            return Load<std::uint32_t>(p);
        case NumType::I64:
            return Load<std::int64_t>(p);
        case NumType::U64:
            return Load<std::uint64_t>(p);
        case NumType::None:
            break;
    }
    return {};
}

// Stores the value reduced modulo 2 to the power of the width, without a range check.
void WriteNumber(void* p, NumType t, std::uint64_t bits) {
    switch (t) {
        case NumType::I8:
        case NumType::U8:
            StoreTo(p, static_cast<std::uint8_t>(bits));
            break;
        case NumType::I16:
        case NumType::U16:
            StoreTo(p, static_cast<std::uint16_t>(bits));
            break;
        case NumType::I32:
        case NumType::U32:
            StoreTo(p, static_cast<std::uint32_t>(bits));
            break;
        case NumType::I64:
        case NumType::U64:
            StoreTo(p, bits);
            break;
        case NumType::None:
            break;
    }
}

std::uint64_t ReadUnsigned(const void* mem, const MemberInfo& m) {
    return ReadNumber(At(mem, m.offset), m.num).AsUInt() &
           (m.size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * m.size)) - 1);
}

std::uint64_t IntegerBits(const Value& v, const RecordInfo& info, const MemberInfo& m) {
    if (!v.is_integer())
        throw TypeError(std::string("'") + info.error_name + "' member '" + m.name +
                        "' takes a number");
    return v.AsUInt();
}

std::size_t ElemSize(const MemberInfo& m) {
    switch (m.elem) {
        case ElemKind::Record:
            return m.record->size;
        case ElemKind::U8:
            return 1;
        case ElemKind::U32:
        case ElemKind::I32:
            return 4;
        case ElemKind::Text:
            return sizeof(char*);
        case ElemKind::None:
            break;
    }
    return 0;
}

NumType ElemNum(ElemKind e) {
    switch (e) {
        case ElemKind::U8:
            return NumType::U8;
        case ElemKind::U32:
            return NumType::U32;
        case ElemKind::I32:
            return NumType::I32;
        default:
            return NumType::None;
    }
}

[[noreturn]] void NoAttribute(const RecordInfo& info, std::string_view name) {
    throw AttributeError("'" + std::string(info.error_name) + "' object has no attribute '" +
                         std::string(name) + "'");
}

std::shared_ptr<std::max_align_t[]> ZeroBlock(std::uint64_t bytes) {
    if (bytes > kMaxFillBytes)
        throw AllocError("cannot allocate " + std::to_string(bytes) + " bytes");
    std::size_t units =
        static_cast<std::size_t>((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    if (units == 0) units = 1;  // an empty array still gets a valid pointer
    try {
        auto block = std::make_shared<std::max_align_t[]>(units);
        std::memset(block.get(), 0, units * sizeof(std::max_align_t));
        return block;
    } catch (const std::bad_alloc&) {
        throw AllocError("cannot allocate " + std::to_string(bytes) + " bytes");
    }
}

// A zero-terminated copy of the UTF-8 text that the wrapper owns.
std::shared_ptr<std::max_align_t[]> TextBuffer(const std::string& s) {
    auto block = ZeroBlock(s.size() + 1);
    std::memcpy(block.get(), s.data(), s.size());
    return block;
}

// The copied bytes point at the buffers that the source holds now; keep exactly those alive,
// since the source may replace (and release) them later.
void KeepBuffersOf(Store& dst, const std::shared_ptr<Store>& src) {
    if (!src || src.get() == &dst) return;
    for (const auto& [slot, buf] : src->owned) dst.kept.push_back(buf);
    for (const auto& [slot, rec] : src->records)
        if (rec) dst.kept.push_back(rec);
    dst.kept.insert(dst.kept.end(), src->kept.begin(), src->kept.end());
}

void Construct(const RecordInfo& info, void* mem, const std::shared_ptr<Store>& store,
               const Mapping& init);

void SetMember(const RecordInfo& info, void* mem, const std::shared_ptr<Store>& store,
               const MemberInfo& m, const Value& v) {
    void* slot = At(mem, m.offset);
    switch (m.kind) {
        case MemberKind::Number:
            if (m.role == MemberRole::ReadOnlyCount)
                throw AttributeError("'" + std::string(info.error_name) + "' object '" + m.name +
                                     "' attribute is read-only");
            WriteNumber(slot, m.num, IntegerBits(v, info, m));
            return;
        case MemberKind::Float: {
            double d = v.AsDouble();
            if (m.size == sizeof(float))
                StoreTo(slot, static_cast<float>(d));
            else
                StoreTo(slot, d);
            return;
        }
        case MemberKind::Char: {
            std::string one;
            if (v.is_text())
                one = v.AsText();
            else
                one.assign(v.AsBytes().begin(), v.AsBytes().end());
            if (one.size() != 1)
                throw ValueError(std::string("'") + m.name + "' takes exactly one byte");
            StoreTo(slot, one[0]);
            return;
        }
        case MemberKind::Text: {
            if (v.absent()) {
                StoreTo<char*>(slot, nullptr);
                store->owned.erase(slot);
                return;
            }
            auto buf = TextBuffer(v.AsText());
            StoreTo<char*>(slot, reinterpret_cast<char*>(buf.get()));
            store->owned[slot] = std::move(buf);
            return;
        }
        case MemberKind::FixedText: {
            if (v.absent()) throw TypeError(std::string("'") + m.name + "' cannot be absent");
            std::string s = v.AsText();
            if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
            if (s.size() > m.size)
                throw ValueError("value too long (" + std::to_string(s.size()) + " > " +
                                 std::to_string(m.size) + ")");
            std::memcpy(slot, s.data(), s.size());
            if (s.size() < m.size) At(mem, m.offset)[s.size()] = 0;
            return;
        }
        case MemberKind::Bytes: {
            Bytes b = v.is_text() ? Bytes(v.AsText().begin(), v.AsText().end()) : v.AsBytes();
            if (b.size() > m.size)
                throw ValueError("value too long (" + std::to_string(b.size()) + " > " +
                                 std::to_string(m.size) + ")");
            std::memset(slot, 0, m.size);
            if (!b.empty()) std::memcpy(slot, b.data(), b.size());
            return;
        }
        case MemberKind::Guid: {
            if (!v.is_text()) throw TypeError(std::string("'") + m.name + "' takes GUID text");
            auto g = ParseGuid(v.AsText());
            if (!g) throw ValueError("badly formed GUID text '" + v.AsText() + "'");
            std::memcpy(slot, g->data(), 16);
            return;
        }
        case MemberKind::Nested: {
            if (!v.is_record() || &v.AsRecord().info() != m.record)
                throw TypeError(std::string("'") + m.name + "' takes a " + m.record->name);
            const Record& r = v.AsRecord();
            if (r.data() != slot) std::memmove(slot, r.data(), m.size);
            KeepBuffersOf(*store, r.store());
            return;
        }
        case MemberKind::RecordPtr: {
            if (!v.is_record() || &v.AsRecord().info() != m.record)
                throw TypeError(std::string("'") + m.name + "' takes a " + m.record->name);
            const Record& r = v.AsRecord();
            StoreTo<void*>(slot, r.data());
            store->records[slot] = r.store();
            return;
        }
        case MemberKind::Array: {
            if (!v.is_sequence()) throw TypeError(std::string("'") + m.name + "' takes a sequence");
            const Sequence& seq = v.AsSequence();
            const std::size_t esz = ElemSize(m);
            auto block = ZeroBlock(static_cast<std::uint64_t>(seq.size()) * esz);
            auto* base = reinterpret_cast<std::uint8_t*>(block.get());
            std::vector<std::pair<const void*, std::shared_ptr<void>>> texts;
            for (std::size_t i = 0; i < seq.size(); ++i) {
                std::uint8_t* e = base + i * esz;
                const Value& ev = seq[i];
                switch (m.elem) {
                    case ElemKind::Record:
                        if (ev.is_mapping()) {
                            Construct(*m.record, e, store, ev.AsMapping());
                        } else if (ev.is_record() && &ev.AsRecord().info() == m.record) {
                            std::memcpy(e, ev.AsRecord().data(), esz);
                            KeepBuffersOf(*store, ev.AsRecord().store());
                        } else {
                            throw TypeError(std::string("elements of '") + m.name + "' are " +
                                            m.record->name + " records");
                        }
                        break;
                    case ElemKind::Text: {
                        if (!ev.is_text())
                            throw TypeError(std::string("elements of '") + m.name + "' are texts");
                        auto buf = TextBuffer(ev.AsText());
                        StoreTo<char*>(e, reinterpret_cast<char*>(buf.get()));
                        texts.emplace_back(e, std::move(buf));
                        break;
                    }
                    default:
                        WriteNumber(e, ElemNum(m.elem), IntegerBits(ev, info, m));
                }
            }
            const MemberInfo& count = info.members()[m.link];
            StoreTo<void*>(slot, base);
            WriteNumber(At(mem, count.offset), count.num, seq.size());
            store->owned[slot] = std::move(block);
            for (auto& [k, b] : texts) store->owned[k] = std::move(b);
            return;
        }
        case MemberKind::Raw:
        case MemberKind::Handle: {
            std::uintptr_t p = 0;
            if (std::holds_alternative<RawPointer>(v.storage()))
                p = v.AsPointer().value;
            else if (v.is_integer())
                p = static_cast<std::uintptr_t>(v.AsUInt());
            else if (!v.absent())
                throw TypeError(std::string("'") + m.name + "' takes a pointer value");
            StoreTo(slot, p);
            return;
        }
        case MemberKind::Reserved:
            NoAttribute(info, m.name);
    }
}

Value GetMember(const RecordInfo& info, void* mem, const std::shared_ptr<Store>& store,
                const MemberInfo& m) {
    const std::uint8_t* p = At(mem, m.offset);
    switch (m.kind) {
        case MemberKind::Number:
            return ReadNumber(p, m.num);
        case MemberKind::Float:
            return m.size == sizeof(float) ? static_cast<double>(Load<float>(p)) : Load<double>(p);
        case MemberKind::Char:
            return Bytes{p[0]};
        case MemberKind::Text: {
            const char* s = Load<const char*>(p);
            if (!s) return {};
            return SafeDecode(s);
        }
        case MemberKind::FixedText: {
            std::size_t n = 0;
            while (n < m.size && p[n] != 0) ++n;
            return SafeDecode(std::string_view(reinterpret_cast<const char*>(p), n));
        }
        case MemberKind::Bytes:
            return Bytes(p, p + m.size);
        case MemberKind::Guid:
            return GuidText(p);
        case MemberKind::Nested:
            return Record::View(*m.record, const_cast<std::uint8_t*>(p), store);
        case MemberKind::RecordPtr: {
            void* target = Load<void*>(p);
            if (!target) return {};
            auto it = store->records.find(p);
            return Record::View(*m.record, target,
                                it != store->records.end() && it->second ? it->second : store);
        }
        case MemberKind::Array: {
            const MemberInfo& count = info.members()[m.link];
            return ArrayView(m.elem, m.record, Load<const void*>(p), ReadUnsigned(mem, count),
                             store);
        }
        case MemberKind::Raw:
        case MemberKind::Handle:
            return RawPointer{Load<std::uintptr_t>(p)};
        case MemberKind::Reserved:
            break;
    }
    NoAttribute(info, m.name);
}

void Construct(const RecordInfo& info, void* mem, const std::shared_ptr<Store>& store,
               const Mapping& init) {
    for (const auto& [name, value] : init) {
        if (value.is_mapping()) continue;
        const MemberInfo* m = info.FindMember(name);
        if (!m) continue;
        if (m->hidden) NoAttribute(info, name);
        SetMember(info, mem, store, *m, value);
    }
    if (info.size_member >= 0) {
        const MemberInfo& cb = info.members()[info.size_member];
        WriteNumber(At(mem, cb.offset), cb.num, info.size);
    }
    for (const auto& m : info.members()) {
        if (m.kind != MemberKind::Nested) continue;
        const Value* entry = FindEntry(init, m.name);
        if (!entry || entry->is_mapping())
            Construct(*m.record, At(mem, m.offset), store, entry ? entry->AsMapping() : Mapping{});
    }
    for (const auto& m : info.members()) {
        if (m.kind != MemberKind::RecordPtr) continue;
        const Value* entry = FindEntry(init, m.name);
        if (entry && entry->is_record()) continue;
        SetMember(info, mem, store, m, Record(*m.record));
    }
}

void AllocIn(const RecordInfo& info, void* mem, const std::shared_ptr<Store>& store) {
    for (const auto& m : info.members()) {
        void* slot = At(mem, m.offset);
        switch (m.kind) {
            case MemberKind::Nested:
                AllocIn(*m.record, slot, store);
                break;
            case MemberKind::RecordPtr: {
                void* target = Load<void*>(slot);
                if (!target) break;
                auto it = store->records.find(slot);
                AllocIn(*m.record, target,
                        it != store->records.end() && it->second ? it->second : store);
                break;
            }
            case MemberKind::Text: {
                if (m.link < 0 || m.noalloc) break;
                std::uint64_t len = ReadUnsigned(mem, info.members()[m.link]);
                if (len >= kMaxFillBytes)
                    throw AllocError("cannot allocate " + std::to_string(len) + " bytes for '" +
                                     m.name + "'");
                // One zero byte beyond the reported length, so that a buffer the library fills
                // to the last byte still reads as terminated text.
                auto block = ZeroBlock(len + 1);
                StoreTo<void*>(slot, block.get());
                store->owned[slot] = std::move(block);
                break;
            }
            case MemberKind::Array: {
                if (m.noalloc || m.elem == ElemKind::Text) break;
                std::uint64_t n = ReadUnsigned(mem, info.members()[m.link]);
                const std::size_t esz = ElemSize(m);
                if (n > kMaxFillBytes / esz)
                    throw AllocError("cannot allocate " + std::to_string(n) + " elements of '" +
                                     m.name + "'");
                auto block = ZeroBlock(n * esz);
                auto* base = reinterpret_cast<std::uint8_t*>(block.get());
                if (m.elem == ElemKind::Record)
                    for (std::uint64_t i = 0; i < n; ++i)
                        Construct(*m.record, base + i * esz, store, {});
                StoreTo<void*>(slot, base);
                store->owned[slot] = std::move(block);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

Record::Record(const RecordInfo& info, const Mapping& init)
    : info_(&info), memory_(nullptr), store_(std::make_shared<Store>()), owning_(true) {
    store_->memory = ZeroBlock(info.size);
    memory_ = store_->memory.get();
    Construct(info, memory_, store_, init);
}

Record Record::View(const RecordInfo& info, void* memory, std::shared_ptr<Store> keep) {
    if (!keep) keep = std::make_shared<Store>();
    return Record(info, memory, std::move(keep), false);
}

Value Record::Get(std::string_view name) const {
    const MemberInfo* m = info_->FindMember(name);
    if (!m || m->hidden) NoAttribute(*info_, name);
    return GetMember(*info_, memory_, store_, *m);
}

void Record::Set(std::string_view name, const Value& value) {
    const MemberInfo* m = info_->FindMember(name);
    if (!m || m->hidden) NoAttribute(*info_, name);
    SetMember(*info_, memory_, store_, *m, value);
}

void Record::Alloc() {
    AllocIn(*info_, memory_, store_);
}

Mapping Record::Dict() const {
    Mapping out;
    for (const auto& m : info_->members()) {
        if (m.role == MemberRole::Size || m.hidden || m.role == MemberRole::ReadOnlyCount) continue;
        out.emplace_back(m.name, GetMember(*info_, memory_, store_, m));
    }
    return out;
}

std::string Record::Text() const {
    std::string out;
    for (const auto& m : info_->members()) {
        if (m.role == MemberRole::Size || m.hidden || m.role == MemberRole::ReadOnlyCount) continue;
        if (!out.empty()) out += ", ";
        out += m.name;
        out += ": ";
        out +=
            m.password ? std::string("VALUE_HIDDEN") : GetMember(*info_, memory_, store_, m).Text();
    }
    return out;
}

RecordArray RecordArray::Create(const RecordInfo& info, std::size_t n) {
    if (n > kMaxFillBytes / info.size)
        throw AllocError("cannot allocate " + std::to_string(n) + " " + info.name + " records");
    auto store = std::make_shared<Store>();
    store->memory = ZeroBlock(static_cast<std::uint64_t>(n) * info.size);
    auto* base = reinterpret_cast<std::uint8_t*>(store->memory.get());
    for (std::size_t i = 0; i < n; ++i) Construct(info, base + i * info.size, store, {});
    return RecordArray(info, base, n, std::move(store));
}

RecordArray RecordArray::FromSequence(const RecordInfo& info, const Sequence& items) {
    RecordArray out = Create(info, 0);
    out.store_->memory = ZeroBlock(static_cast<std::uint64_t>(items.size()) * info.size);
    auto* base = reinterpret_cast<std::uint8_t*>(out.store_->memory.get());
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::uint8_t* e = base + i * info.size;
        const Value& v = items[i];
        if (v.is_mapping()) {
            Construct(info, e, out.store_, v.AsMapping());
        } else if (v.is_record() && &v.AsRecord().info() == &info) {
            std::memcpy(e, v.AsRecord().data(), info.size);
            KeepBuffersOf(*out.store_, v.AsRecord().store());
        } else {
            throw TypeError(std::string("elements are ") + info.name + " records");
        }
    }
    out.data_ = base;
    out.count_ = items.size();
    return out;
}

Record RecordArray::At(std::size_t i) const {
    if (i >= count_) throw IndexError("array index out of range");
    return Record::View(*info_, static_cast<std::uint8_t*>(data_) + i * info_->size, store_);
}

void RecordArray::AllocEach() {
    for (std::size_t i = 0; i < count_; ++i)
        AllocIn(*info_, static_cast<std::uint8_t*>(data_) + i * info_->size, store_);
}

ArrayView RecordArray::View() const {
    return ArrayView(ElemKind::Record, info_, data_, count_, store_);
}

Value ArrayView::At(std::ptrdiff_t i) const {
    const auto n = static_cast<std::ptrdiff_t>(count_);
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw IndexError("array index out of range");
    std::size_t esz = 0;
    switch (elem_) {
        case ElemKind::Record:
            esz = record_->size;
            break;
        case ElemKind::U8:
            esz = 1;
            break;
        case ElemKind::U32:
        case ElemKind::I32:
            esz = 4;
            break;
        case ElemKind::Text:
            esz = sizeof(char*);
            break;
        case ElemKind::None:
            break;
    }
    const std::uint8_t* e =
        static_cast<const std::uint8_t*>(data_) + static_cast<std::size_t>(i) * esz;
    switch (elem_) {
        case ElemKind::Record:
            return Record::View(*record_, const_cast<std::uint8_t*>(e), keep_);
        case ElemKind::Text: {
            const char* s = Load<const char*>(e);
            if (!s) return {};
            return SafeDecode(s);
        }
        default: {
            Value v = ReadNumber(e, ElemNum(elem_));
            if (decode_) decode_->Member(v.AsInt());
            return v;
        }
    }
}

std::string ArrayView::Text() const {
    std::string out = "[";
    for (std::size_t i = 0; i < count_; ++i) {
        if (i) out += "; ";
        out += At(static_cast<std::ptrdiff_t>(i)).Text();
    }
    return out + "]";
}

namespace {
[[noreturn]] void WrongType(const char* want) {
    throw TypeError(std::string("value is not ") + want);
}
}  // namespace

std::int64_t Value::AsInt() const {
    if (auto* p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto* p = std::get_if<std::uint64_t>(&v_)) {
        if (*p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw TypeError("unsigned value does not fit a signed 64-bit number");
        return static_cast<std::int64_t>(*p);
    }
    WrongType("an integer");
}

std::uint64_t Value::AsUInt() const {
    if (auto* p = std::get_if<std::uint64_t>(&v_)) return *p;
    if (auto* p = std::get_if<std::int64_t>(&v_)) return static_cast<std::uint64_t>(*p);
    WrongType("an integer");
}

double Value::AsDouble() const {
    if (auto* p = std::get_if<double>(&v_)) return *p;
    if (auto* p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    if (auto* p = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*p);
    WrongType("a number");
}

const std::string& Value::AsText() const {
    if (auto* p = std::get_if<std::string>(&v_)) return *p;
    WrongType("text");
}

std::optional<std::string> Value::AsOptText() const {
    if (absent()) return std::nullopt;
    return AsText();
}

const Bytes& Value::AsBytes() const {
    if (auto* p = std::get_if<Bytes>(&v_)) return *p;
    WrongType("bytes");
}

RawPointer Value::AsPointer() const {
    if (auto* p = std::get_if<RawPointer>(&v_)) return *p;
    WrongType("a pointer");
}

const Record& Value::AsRecord() const {
    if (auto* p = std::get_if<Record>(&v_)) return *p;
    WrongType("a record");
}

const ArrayView& Value::AsArray() const {
    if (auto* p = std::get_if<ArrayView>(&v_)) return *p;
    WrongType("an array");
}

const Sequence& Value::AsSequence() const {
    if (auto* p = std::get_if<Sequence>(&v_)) return *p;
    WrongType("a sequence");
}

const Mapping& Value::AsMapping() const {
    if (auto* p = std::get_if<Mapping>(&v_)) return *p;
    WrongType("a mapping");
}

std::string Value::Text() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", v);
            return buf;
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Bytes& b) const {
            static const char* hex = "0123456789abcdef";
            std::string out;
            for (auto c : b) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out;
        }
        std::string operator()(RawPointer p) const {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, p.value);
            return buf;
        }
        std::string operator()(const Record& r) const { return r.Text(); }
        std::string operator()(const ArrayView& a) const { return a.Text(); }
        std::string operator()(const Sequence& s) const {
            std::string out = "[";
            for (std::size_t i = 0; i < s.size(); ++i) out += (i ? "; " : "") + s[i].Text();
            return out + "]";
        }
        std::string operator()(const Mapping& m) const {
            std::string out = "{";
            for (std::size_t i = 0; i < m.size(); ++i)
                out += (i ? ", " : "") + m[i].first + ": " + m[i].second.Text();
            return out + "}";
        }
    };
    return std::visit(Visitor{}, v_);
}

bool operator==(const Value& a, const Value& b) {
    if (a.is_integer() && b.is_integer()) {
        bool an = std::holds_alternative<std::int64_t>(a.v_) && std::get<std::int64_t>(a.v_) < 0;
        bool bn = std::holds_alternative<std::int64_t>(b.v_) && std::get<std::int64_t>(b.v_) < 0;
        return an == bn && a.AsUInt() == b.AsUInt();
    }
    if (a.v_.index() != b.v_.index()) return false;
    if (a.is_record()) return a.AsRecord().data() == b.AsRecord().data();
    if (a.is_array())
        return a.AsArray().data() == b.AsArray().data() && a.AsArray().size() == b.AsArray().size();
    if (a.is_sequence()) return a.AsSequence() == b.AsSequence();
    if (a.is_mapping()) return a.AsMapping() == b.AsMapping();
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return true;
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                                 std::is_same_v<T, RawPointer> || std::is_same_v<T, double>) {
                return x == std::get<T>(b.v_);
            } else {
                return false;
            }
        },
        a.v_);
}

void PrintTo(const Value& v, std::ostream* os) {
    *os << v.Text();
}

const Value* FindEntry(const Mapping& m, std::string_view name) {
    const Value* found = nullptr;
    for (const auto& [k, v] : m)
        if (k == name) found = &v;  // a later entry of the same name wins, as it does in Construct
    return found;
}

}  // namespace kestrane::zqapi
