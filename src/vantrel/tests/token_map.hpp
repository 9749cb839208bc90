// Where the interesting fields of a GSS-API AP-REQ token lie, found with the module's own
// element reader; tests use it to alter one field of a real token.
#pragma once

#include "vantrel/der.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kestrane::vantrel::testing {

struct Span {
    size_t offset = 0;
    size_t length = 0;
    bool found = false;
};

struct TokenMap {
    Span ap_req;               // the AP-REQ element's content
    size_t ap_req_header = 0;  // offset of the AP-REQ's first header byte
    Span realm;                // Ticket realm content
    Span ticket_kvno;          // enc-part kvno INTEGER content
    Span ticket_cipher;        // enc-part cipher content
    Span auth_cipher;          // authenticator cipher content
    int32_t ticket_etype = 0;
    int32_t auth_etype = 0;
};

inline TokenMap MapToken(std::vector<uint8_t> token) {
    TokenMap m;
    uint8_t* base = token.data();
    auto span = [&](const SElement& e) { return Span{size_t(e.data - base), e.length, e.valid}; };
    std::vector<std::string> msgs;
    SElement outer, mech, ap_req, seq;
    if (!outer.Parse(base, uint32_t(token.size())) || !outer.FirstChild(mech))
        throw std::runtime_error("not a GSS token");
    m.ap_req_header = size_t(mech.end() - base) + 2;
    if (!ReadElement(base + m.ap_req_header, base + token.size(), ap_req) ||
        !ap_req.FirstChild(seq))
        throw std::runtime_error("no AP-REQ");
    m.ap_req = span(ap_req);
    std::vector<SField> ap{
        {"pvno", 2}, {"msg-type", 2}, {"ap-options", 3}, {"ticket", 0x61}, {"authenticator", 0x30}};
    if (!ValidateFields(seq, ap, msgs)) throw std::runtime_error("bad AP-REQ");
    SElement tseq;
    ap[3].element.FirstChild(tseq);
    std::vector<SField> ticket{{"tkt-vno", 2}, {"realm", 27}, {"sname", 0x30}, {"enc-part", 0x30}};
    if (!ValidateFields(tseq, ticket, msgs)) throw std::runtime_error("bad ticket");
    m.realm = span(ticket[1].element);
    auto encrypted = [&](const SElement& e, Span& cipher, Span* kvno, int32_t& etype) {
        std::vector<SField> ed{{"etype", 2}, {"kvno", 2, true}, {"cipher", 4}};
        if (!ValidateFields(e, ed, msgs)) throw std::runtime_error("bad EncryptedData");
        cipher = span(ed[2].element);
        if (kvno) *kvno = span(ed[1].element);
        etype = ed[0].element.GetInt();
    };
    encrypted(ticket[3].element, m.ticket_cipher, &m.ticket_kvno, m.ticket_etype);
    encrypted(ap[4].element, m.auth_cipher, nullptr, m.auth_etype);
    return m;
}

}  // namespace kestrane::vantrel::testing
