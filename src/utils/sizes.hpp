// get_size: the deep size in bytes of an object and of everything reachable from it (string
// buffers, container nodes and elements, map keys and values, pointed-to objects), each object
// reached through a shared pointer counted once. The figures are estimates of what the standard
// containers allocate, good for comparing one cache member with another.
//
// Types this header does not know count their own sizeof; a module makes its records count their
// heap parts by specialising SizeTraits. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrane::utils {

class SizeCounter;

// The heap bytes that a value of T owns beyond sizeof(T); specialise for records with heap parts.
template <class T>
struct SizeTraits {
    static std::size_t extra(const T&, SizeCounter&) { return 0; }
};

class SizeCounter {
  public:
    // sizeof(v) plus what it owns.
    template <class T>
    std::size_t of(const T& v) {
        return sizeof(T) + extra(v);
    }

    // What v owns beyond sizeof(v).
    template <class T>
    std::size_t extra(const T& v) {
        return extra_of(v);
    }

    // True the first time an address is seen.
    bool first_visit(const void* p) { return seen_.insert(p).second; }

  private:
    // A node of a tree or hash container: the value and about two or three pointers.
    static constexpr std::size_t kNodeOverhead = 3 * sizeof(void*);

    std::size_t extra_of(const std::string& s) {
        // Short texts live inside the object itself.
        return s.capacity() > 15 ? s.capacity() + 1 : 0;
    }
    template <class T>
    std::size_t extra_of(const std::optional<T>& v) {
        return v ? extra(*v) : 0;
    }
    template <class A, class B>
    std::size_t extra_of(const std::pair<A, B>& v) {
        return extra(v.first) + extra(v.second);
    }
    template <class... T>
    std::size_t extra_of(const std::tuple<T...>& v) {
        return std::apply([this](const auto&... e) { return (std::size_t{0} + ... + extra(e)); },
                          v);
    }
    template <class T>
    std::size_t extra_of(const std::shared_ptr<T>& p) {
        if (!p || !first_visit(p.get())) return 0;
        return 2 * sizeof(long) + of(*p);  // the control block and the object
    }
    template <class T, class D>
    std::size_t extra_of(const std::unique_ptr<T, D>& p) {
        if (!p || !first_visit(p.get())) return 0;
        return of(*p);
    }
    template <class T, class A>
    std::size_t extra_of(const std::vector<T, A>& v) {
        std::size_t n = v.capacity() * sizeof(T);
        for (const auto& e : v) n += extra(e);
        return n;
    }
    template <class T, class A>
    std::size_t extra_of(const std::deque<T, A>& v) {
        std::size_t n = v.size() * sizeof(T);
        for (const auto& e : v) n += extra(e);
        return n;
    }
    template <class T, class A>
    std::size_t extra_of(const std::list<T, A>& v) {
        std::size_t n = 0;
        for (const auto& e : v) n += kNodeOverhead + of(e);
        return n;
    }
    template <class K, class C, class A>
    std::size_t extra_of(const std::set<K, C, A>& v) {
        std::size_t n = 0;
        for (const auto& e : v) n += kNodeOverhead + of(e);
        return n;
    }
    template <class K, class V, class C, class A>
    std::size_t extra_of(const std::map<K, V, C, A>& v) {
        std::size_t n = 0;
        for (const auto& [k, e] : v) n += kNodeOverhead + of(k) + of(e);
        return n;
    }
    template <class K, class H, class E, class A>
    std::size_t extra_of(const std::unordered_set<K, H, E, A>& v) {
        std::size_t n = v.bucket_count() * sizeof(void*);
        for (const auto& e : v) n += sizeof(void*) + of(e);
        return n;
    }
    template <class K, class V, class H, class E, class A>
    std::size_t extra_of(const std::unordered_map<K, V, H, E, A>& v) {
        std::size_t n = v.bucket_count() * sizeof(void*);
        for (const auto& [k, e] : v) n += sizeof(void*) + of(k) + of(e);
        return n;
    }
    template <class T>
    std::size_t extra_of(const T& v) {
        return SizeTraits<T>::extra(v, *this);
    }

    std::unordered_set<const void*> seen_;
};

// The deep size of v in bytes.
template <class T>
std::size_t get_size(const T& v) {
    SizeCounter counter;
    return counter.of(v);
}

}  // namespace kestrane::utils
