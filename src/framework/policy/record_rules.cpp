/*
 * Turns a refusal's kind into its HTTP status; a value outside the three kinds gets 400 as well.
 */
#include "framework/policy/record_rules.hpp"

namespace kestrane::framework::policy {

int Refusal::status() const {
    switch (kind_) {
        case RefusalKind::Invalid:
            return 400;
        case RefusalKind::Forbidden:
            return 403;
        case RefusalKind::Conflict:
            return 409;
    }
    return 400;
}

}  // namespace kestrane::framework::policy
