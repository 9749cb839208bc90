// What the image page accepts as picture data.
#include <gtest/gtest.h>

#include "image/views.hpp"

namespace kestrane::image {
namespace {

TEST(ImageDataUri, AcceptsOnlyBase64PicturesAfterAnImagePrefix) {
    struct Case {
        const char* input;
        const char* uri;  // nullptr: refused
    } cases[] = {
        {"/9j/4AAQ", "data:image/jpeg;base64,/9j/4AAQ"},
        {"data:image/jpeg;base64,/9j/4AAQ", "data:image/jpeg;base64,/9j/4AAQ"},
        {"data:image/png;base64,iVBORw0=", "data:image/png;base64,iVBORw0="},
        {"ab+/cd==", "data:image/jpeg;base64,ab+/cd=="},
        {"ab /cd==", "data:image/jpeg;base64,ab+/cd=="},  // "+" decoded from a query as a blank
        {"abc", nullptr},                                 // not a multiple of four
        {"ab=c", nullptr},
        {"a===", nullptr},
        {"data:image/png;base64,", nullptr},
        {"data:image/svg+xml;base64,PHN2Zz4=", nullptr},
        {"data:text/html;base64,PHNjcmlwdD4=", nullptr},
        {"\"><script>alert(1)</script>", nullptr},
        {"javascript:alert(1)", nullptr},
        {"abcd\"", nullptr},
    };
    for (const auto& c : cases) {
        auto uri = image_data_uri(c.input);
        if (c.uri)
            EXPECT_EQ(uri, std::optional<std::string>(c.uri)) << c.input;
        else
            EXPECT_FALSE(uri) << c.input;
    }
}

}  // namespace
}  // namespace kestrane::image
