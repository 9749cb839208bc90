/*
 * Provides the serializers through which versions, platforms and products are presented by the
 * REST layer. Each is built once from its model's metadata on first call, then shared as a pointer
 * to const, so callers cannot alter it.
 */
#include "versioning/serializers.hpp"

#include "versioning/models.hpp"

namespace kestrane::versioning {

std::shared_ptr<const rest::ModelSerializer> VersioningSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        const std::vector<std::string> fields = {"id",          "name",        "platform",
                                                 "product",     "buildDate",   "rbkDate",
                                                 "recommended", "downloadLink"};
        auto m =
            std::make_shared<rest::ModelSerializer>(ProductVersion::meta(), "VersioningSerializer");
        // The same list serves twice, which makes every exposed field read-only. A field added to
        // it is therefore output only, and the optional file below remains the one input declared
        // here.
        m->fields(fields).read_only(fields);
        // An upload: the manifest file (an .ini, or a .zip holding one); without it the
        // versions are read from the manifest address.
        m->takes("ini", false, {{"type", "string"}, {"format", "binary"}});
        return std::shared_ptr<const rest::ModelSerializer>(m);
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> PlatformSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s =
        rest::BaseTypesSerializer(Platform::meta(), "PlatformSerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> ProductSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s =
        rest::BaseTypesSerializer(Product::meta(), "ProductSerializer");
    return s;
}

}  // namespace kestrane::versioning
