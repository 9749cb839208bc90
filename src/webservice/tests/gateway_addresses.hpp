// Gateway addresses the edit page and the REST API both accept or refuse: a host name or IP
// address with an optional port and scheme, nothing else.
#pragma once

#include <string>
#include <vector>

namespace kestrane::webservice::testing {

inline const std::vector<std::string>& accepted_gateway_addresses() {
    static const std::vector<std::string> v = {
        "gw-accepted.example",   "gw-accepted.example:8443",       "https://gw-accepted.example",
        "http://10.0.0.5:80",    "https://10.0.0.5:65535",         "[::1]:8443",
        "https://[2001:db8::1]", "https://gw-accepted.example:1/",
    };
    return v;
}

inline const std::vector<std::string>& refused_gateway_addresses() {
    static const std::vector<std::string> v = {
        "=1+2",
        "http://gw.example:8443/path?x=",
        "https://gw.example/path",
        "gw.example?x=1",
        "gw.example#top",
        "https://user:pw@gw.example",
        "user@gw.example",
        "gw.example:0",
        "gw.example:65536",
        "gw.example:99999",
        "gw.example:-1",
        "gw.example:",
        "gw.example:80x",
        "gw.example:80:81",
        "ftp://gw.example",
        "HTTPS://gw.example",
        "javascript:alert(1)",
        "gw example",
        "gw_example",
        "-gw.example",
        "gw..example",
        "http://",
        "[::1",
        "[gw.example]:80",
        "gw.example;x",
    };
    return v;
}

}  // namespace kestrane::webservice::testing
