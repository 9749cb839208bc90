// Deep sizes of the data-model records the importer caches hold: the record itself plus the
// text its fields own, for the memory profile.
#pragma once

#include <concepts>

#include "framework/db/model.hpp"
#include "utils/sizes.hpp"

namespace kestrane::utils {

template <class T>
requires requires {
    { T::meta() } -> std::convertible_to<const framework::db::ModelMeta&>;
}
struct SizeTraits<T> {
    static std::size_t extra(const T& row, SizeCounter&) {
        std::size_t n = 0;
        for (const auto& f : T::meta().fields) {
            if (!f.is_text()) continue;
            const auto v = f.get(&row);
            if (const auto* s = std::get_if<std::string>(&v); s && s->size() > 15)
                n += s->size() + 1;
        }
        return n;
    }
};

}  // namespace kestrane::utils
