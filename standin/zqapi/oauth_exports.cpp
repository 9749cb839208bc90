// Identity-provider, failover and ownership exports over Backend::Call: the network backend
// answers them from the simulated recorder; the in-process fake answers "not supported".

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "standin_codes.h"
#include "wire.hpp"
#include "zq_exports.h"

using kestrane::standin::Backend;
using kestrane::standin::BackendOf;
using nlohmann::json;

namespace {

// Sends one request through the handle's backend and returns its code with the parsed answer. With
// a code other than 0 there is no answer object, and value() throws on anything but an object, so
// callers test the code before they read a field. The keys "op" and "id" must stay out of args,
// because the network backend writes its own values over them.
std::pair<int32_t, json> Ask(void* h, const std::string& op, const json& args = json::object()) {
    Backend* b = BackendOf(h);
    if (!b) return {ZQSTANDIN_ERR_ARGUMENT, json()};
    auto [rc, text] = b->Call(op, args.dump());
    if (rc != 0) return {rc, json()};
    // Parsing with exceptions off turns malformed text into a discarded value, which becomes
    // ZQSTANDIN_ERR_ARGUMENT below instead of a throw through the extern "C" callers.
    json a = json::parse(text, nullptr, false);
    return {a.is_discarded() ? ZQSTANDIN_ERR_ARGUMENT : 0, a};
}

// Lets a caller leave a text field of its record null: it travels as an empty text, where building
// a std::string straight from null would be undefined.
std::string Str(const char* p) {
    return p ? std::string(p) : std::string();
}

// Serves both steps of a two-call read. With a null buffer it stores the room needed, terminator
// included, so "abc" gives 4. With a buffer, length is the room the caller has: 4 takes "abc" and
// its zero, while 3 returns false with nothing written. Length itself changes only in the size
// query.
template <class W>
bool Fill(char* buffer, W& length, const std::string& text) {
    if (!buffer) {
        length = static_cast<W>(text.size() + 1);
        return true;
    }
    if (length < text.size() + 1) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Has no size query, so a null buffer is an error here, unlike in Fill. At most size bytes are
// written: with size 8, "abc" takes three bytes and a zero goes to buffer[3]. The zero is added
// only when room is left after the text.
int32_t TextOut(const std::string& text, char* buffer, size_t size) {
    if (!buffer) return ZQSTANDIN_ERR_ARGUMENT;
    size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    if (n < size) buffer[n] = 0;
    return 0;
}

// Apart from the three end points, ZQAPI_GetOAuthIdp reads the same keys back, so a key renamed
// here has to be renamed there too.
json IdpJson(const _ZQAPI_OAuthServiceInfo* p) {
    return json{{"name", Str(p->name)},
                {"issuerUrl", Str(p->issuerUrl)},
                {"authEndPt", Str(p->authEndPt)},
                {"tokenEndPt", Str(p->tokenEndPt)},
                {"jwksEndPt", Str(p->jwksEndPt)},
                {"roleAryPathAg", Str(p->roleAryPathAg)},
                {"scopeAg", Str(p->scopeAg)},
                {"clientIdAg", Str(p->clientIdAg)},
                {"clientIdCc", Str(p->clientIdCc)},
                {"enabled", p->enabled != 0}};
}

// Texts of ownership records, owned by the library until the next read on the same handle.
struct OwnedTexts {
    // Backing store for the pointers in users and groups: changing a string or growing this vector
    // after they are taken would leave them dangling.
    std::vector<std::string> texts;
    std::vector<char*> users, groups;
    std::vector<int32_t> indicators;
};
// Guards the map while a record is rebuilt. It does not cover the caller's later use of the
// pointers it was given, so reads on one handle must not overlap with that use.
std::mutex g_ownedMutex;
std::map<void*, OwnedTexts> g_owned;

}  // namespace

extern "C" {

int32_t ZQAPI_LoginOAuth(void* hzq, char* idpName, char* authRespToken) {
    // Null has to be refused before the request is built, since making a JSON text from a null
    // char pointer is undefined.
    if (!idpName || !authRespToken) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "loginoauth", {{"idp", idpName}, {"token", authRespToken}}).first;
}

int32_t ZQAPI_OAuthRefresh(void* hzq, char* authRespToken) {
    if (!authRespToken) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "oauthrefresh", {{"token", authRespToken}}).first;
}

int32_t ZQAPI_NumOAuthIdps(void* hzq) {
    auto [rc, a] = Ask(hzq, "idps");
    // The count and a failure code share the return value; an answer without a list counts as 0.
    return rc != 0 ? rc : static_cast<int32_t>(a.value("idps", json::array()).size());
}

int32_t ZQAPI_GetOAuthIdpName(void* hzq, uint32_t idx, char* buffer, size_t size) {
    // The list is fetched anew on each call, so an index from an earlier count holds only while
    // the recorder's list stays the same.
    auto [rc, a] = Ask(hzq, "idps");
    if (rc != 0) return rc;
    json l = a.value("idps", json::array());
    if (idx >= l.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    return TextOut(l[idx].value("name", std::string()), buffer, size);
}

int32_t ZQAPI_GetOAuthIdp(void* hzq, char* name, _ZQAPI_OAuthServiceInfo* r) {
    // The caller sets cb to the size of the record it was built with; a mismatch is refused before
    // any other field is touched, because the layouts may differ.
    if (!r || r->cb != sizeof(_ZQAPI_OAuthServiceInfo) || !name) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "idps");
    if (rc != 0) return rc;
    for (const auto& p : a.value("idps", json::array())) {
        if (p.value("name", std::string()) != name) continue;
        auto t = [&](const char* k) { return p.value(k, std::string()); };
        // A provider whose answer does not mention "enabled" counts as enabled.
        r->enabled = p.value("enabled", true) ? 1 : 0;
        // The three end points are not filled by the library (the caller owns their buffers).
        bool ok = Fill(r->name, r->cbName, t("name")) &&
                  Fill(r->issuerUrl, r->cbIssuerUrl, t("issuerUrl")) &&
                  Fill(r->roleAryPathAg, r->cbRoleAryPathAg, t("roleAryPathAg")) &&
                  Fill(r->scopeAg, r->cbScopeAg, t("scopeAg")) &&
                  Fill(r->clientIdAg, r->cbClientIdAg, t("clientIdAg")) &&
                  Fill(r->clientIdCc, r->cbClientIdCc, t("clientIdCc"));
        // The chain stops at the first buffer that is too small, so after ZQSTANDIN_ERR_BUFFER the
        // earlier fields may already be filled. Null and real buffers can be mixed in one call, as
        // each field decides for itself.
        return ok ? 0 : ZQSTANDIN_ERR_BUFFER;
    }
    return ZQSTANDIN_ERR_NOT_FOUND;
}

int32_t ZQAPI_AddOAuthIdp(void* hzq, _ZQAPI_OAuthServiceInfo* p) {
    if (!p || p->cb != sizeof(_ZQAPI_OAuthServiceInfo) || !p->name) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "setidp", {{"idp", IdpJson(p)}, {"add", true}}).first;
}

int32_t ZQAPI_SetOAuthIdp(void* hzq, char* name, _ZQAPI_OAuthServiceInfo* p) {
    if (!name || !p || p->cb != sizeof(_ZQAPI_OAuthServiceInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    // The name argument travels beside the record, whose own name may differ or be null, in
    // contrast to ZQAPI_AddOAuthIdp, which requires it.
    return Ask(hzq, "setidp", {{"name", name}, {"idp", IdpJson(p)}, {"add", false}}).first;
}

int32_t ZQAPI_DeleteOAuthIdp(void* hzq, char* name) {
    if (!name) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "deleteidp", {{"name", name}}).first;
}

int32_t ZQAPI_SetOAuthJwks(void* hzq, _ZQAPI_OAuthJwksInfo* p) {
    if (!p || p->cb != sizeof(_ZQAPI_OAuthJwksInfo) || !p->idpName) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "setjwks",
               {{"idp", Str(p->idpName)}, {"metadata", Str(p->metadata)}, {"jwks", Str(p->jwks)}})
        .first;
}

int32_t ZQAPI_DeleteOAuthRole(void* hzq, char* name, uint32_t idRole) {
    if (!name) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "deleterole", {{"idp", name}, {"index", idRole}}).first;
}

int32_t ZQAPI_SetOAuthRole(void* hzq, char* name, char* idpGroup, char* zqRole) {
    if (!name || !idpGroup || !zqRole) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "setrole", {{"idp", name}, {"group", idpGroup}, {"role", zqRole}}).first;
}

int32_t ZQAPI_GetFailoverState(void* hzq) {
    // One "failover" answer carries both states; ZQAPI_GetFailbackState sends the same request and
    // reads the other field. A missing field reads as 0.
    auto [rc, a] = Ask(hzq, "failover");
    return rc != 0 ? rc : a.value("state", 0);
}

int32_t ZQAPI_GetFailbackState(void* hzq) {
    auto [rc, a] = Ask(hzq, "failover");
    return rc != 0 ? rc : a.value("failbackState", 0);
}

int32_t ZQAPI_UpdateOwnership(void* hzq, _ZQAPI_OwnershipInfo* o, int32_t release) {
    if (!o || o->cb != sizeof(_ZQAPI_OwnershipInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    json users = json::array(), groups = json::array(), indicators = json::array();
    // A null array counts as empty whatever its count says: users null with numUsersOwned 3 sends
    // an empty list. A null entry inside an array is sent as an empty text, so positions are kept.
    for (size_t i = 0; o->users && i < o->numUsersOwned; ++i) users.push_back(Str(o->users[i]));
    for (size_t i = 0; o->userGroups && i < o->numUserGroupsOwned; ++i)
        groups.push_back(Str(o->userGroups[i]));
    for (size_t i = 0; o->indicatorTypes && i < o->numIndicatorTypes; ++i)
        indicators.push_back(o->indicatorTypes[i]);
    // Without an owner in the record the recorder takes the name the session acts under.
    return Ask(hzq, "setownership",
               {{"ownerGuid", Str(o->ownerGuid)},
                {"features", o->featureOwnership},
                {"users", users},
                {"groups", groups},
                {"indicators", indicators},
                {"release", release != 0}})
        .first;
}

int32_t ZQAPI_SetOwnershipName(void* hzq, char* name) {
    if (!name) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "setownername", {{"name", name}}).first;
}

size_t ZQAPI_NumOwners(void* hzq) {
    auto [rc, a] = Ask(hzq, "ownership");
    // The unsigned result has no room for an error code, so a failed request looks the same as no
    // owners.
    if (rc != 0) return 0;
    return a.value("owners", json::array()).size();
}

int32_t ZQAPI_GetOwnershipItem(void* hzq, size_t ownershipIndex, _ZQAPI_OwnershipItem* r,
                               size_t itemIndex) {
    if (!r || r->cb != sizeof(_ZQAPI_OwnershipItem)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "ownership");
    if (rc != 0) return rc;
    // Kept as a named copy because o below refers into it.
    const json owners = a.value("owners", json::array());
    if (ownershipIndex >= owners.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    const json& o = owners[ownershipIndex];
    // Type 1 selects users and 2 groups; every other value falls through to indicators.
    const char* list = r->itemType == 1 ? "users" : r->itemType == 2 ? "groups" : "indicators";
    json items = o.value(list, json::array());
    // A list missing from the answer is empty, so it ends here as well. A caller can count
    // itemIndex up from 0 until ZQSTANDIN_ERR_NOT_FOUND, though an ownershipIndex past the end
    // gives the same code.
    if (itemIndex >= items.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    if (items[itemIndex].is_string()) {
        r->intItem = 0;
        return Fill(r->item, r->cbItem, items[itemIndex].get<std::string>()) ? 0
                                                                             : ZQSTANDIN_ERR_BUFFER;
    }
    // A number goes to intItem and the text becomes empty, so a size query for such an item
    // reports 1, the terminator alone.
    r->intItem = items[itemIndex].get<int32_t>();
    return Fill(r->item, r->cbItem, std::string()) ? 0 : ZQSTANDIN_ERR_BUFFER;
}

int32_t ZQAPI_GetSecondReviewerInfo(void* hzq, _ZQAPI_SecondReviewerInfo* r) {
    if (!r || r->cb != sizeof(_ZQAPI_SecondReviewerInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "secondreviewer");
    if (rc != 0) return rc;
    // A flag missing from the answer reads as 0.
    r->supported = a.value("supported", false) ? 1 : 0;
    r->enabled = a.value("enabled", false) ? 1 : 0;
    r->authorized = a.value("authorized", false) ? 1 : 0;
    return 0;
}

int32_t ZQAPI_SecondReviewerAuthenticate(void* hzq, char* passwordOne, char* passwordTwo) {
    if (!passwordOne || !passwordTwo) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "authsecond", {{"one", passwordOne}, {"two", passwordTwo}}).first;
}

int32_t ZQAPI_ServerUpdateRequest(void* hzq, char* location, char* checksum, char* to_version) {
    if (!location || !checksum || !to_version) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "serverupdate",
               {{"location", location}, {"checksum", checksum}, {"version", to_version}})
        .first;
}

int32_t ZQAPI_MigrateSystemToSecurePasswords(void* hzq) {
    return Ask(hzq, "migratesecure").first;
}

int32_t ZQAPI_SetSecureUserPassword(void* hzq, _ZQAPI_SecureUserPassword* p) {
    if (!p || p->cb != sizeof(_ZQAPI_SecureUserPassword) || !p->username)
        return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "setsecure",
               {{"username", Str(p->username)}, {"hash", Str(p->hash)}, {"salt", Str(p->salt)}})
        .first;
}

int32_t ZQAPI_UpdateAutoConnection(void* hzq, _ZQAPI_AutoConnection* p) {
    if (!p || p->cb != sizeof(_ZQAPI_AutoConnection)) return ZQSTANDIN_ERR_ARGUMENT;
    // "id" is the wire's request number, so the record's id travels as "connectionId".
    json q{{"connectionId", p->id}, {"port", p->port}, {"enabled", p->enabled}};
    // A null address is left out of the request rather than sent as an empty text, so the two
    // remain distinguishable on the wire.
    if (p->address) q["address"] = Str(p->address);
    return Ask(hzq, "updateautoconn", q).first;
}

int32_t ZQAPI_StreamAddCamera(void* hzq, uint32_t camera) {
    return Ask(hzq, "stream", {{"camera", camera}, {"add", true}}).first;
}

int32_t ZQAPI_StreamDelCamera(void* hzq, uint32_t camera) {
    return Ask(hzq, "stream", {{"camera", camera}, {"add", false}}).first;
}

int32_t ZQAPI_SetFailoverStateEx(void* hzq, int32_t newState, void* settings, size_t cb_settings,
                                 void* secureUsers, size_t cb_secureUsers) {
    // The settings are raw bytes, which JSON text cannot hold, hence Base64. A null pointer forces
    // the length to 0, whatever cb_settings says, and the key is still sent.
    json q{{"state", newState},
           {"settings", kestrane::zqsim::wire::Base64(settings, settings ? cb_settings : 0)}};
    // Unlike the settings, this key is absent when there are no bytes to send.
    if (secureUsers && cb_secureUsers > 0)
        q["secure"] = kestrane::zqsim::wire::Base64(secureUsers, cb_secureUsers);
    return Ask(hzq, "setfailover", q).first;
}

int32_t ZQAPI_StartFailbackAgent(void* hzq, int64_t start, int64_t end, char* passToken,
                                 uint16_t port) {
    if (!passToken) return ZQSTANDIN_ERR_ARGUMENT;
    // Starting and stopping share one operation, told apart by "run"; ZQAPI_StopFailbackAgent
    // sends the flag alone.
    return Ask(hzq, "failbackagent",
               {{"run", true},
                {"start", start},
                {"end", end},
                {"token", passToken},
                {"port", port}})
        .first;
}

int32_t ZQAPI_StopFailbackAgent(void* hzq) {
    return Ask(hzq, "failbackagent", {{"run", false}}).first;
}

int32_t ZQAPI_BeginFailback(void* hzq, char* passToken, char* fbaHost, uint16_t fbaPort) {
    if (!passToken || !fbaHost) return ZQSTANDIN_ERR_ARGUMENT;
    return Ask(hzq, "failback",
               {{"run", true}, {"token", passToken}, {"host", fbaHost}, {"port", fbaPort}})
        .first;
}

int32_t ZQAPI_StopFailback(void* hzq) {
    return Ask(hzq, "failback", {{"run", false}}).first;
}

int32_t ZQAPI_ResetSpare(void* hzq, int64_t start, int64_t end) {
    return Ask(hzq, "resetspare", {{"start", start}, {"end", end}}).first;
}

int32_t ZQAPI_GetServerLog(void* hzq, _ZQAPI_ServerLogRequest* p) {
    if (!p || p->cb != sizeof(_ZQAPI_ServerLogRequest)) return ZQSTANDIN_ERR_ARGUMENT;
    // Only the code of the request is returned. The network backend builds server log records from
    // event frames, not from this answer.
    return Ask(hzq, "serverlog",
               {{"type", p->type}, {"start", p->start}, {"end", p->end}, {"level", p->level}})
        .first;
}

// Copies the owner's GUID into the caller's buffer but lends the lists as pointers into g_owned. A
// GUID size query also runs to the end and replaces the lists, so pointers from that first call
// are no longer valid after the second.
int32_t ZQAPI_GetOwnershipInfo(void* hzq, size_t index, _ZQAPI_OwnershipInfo* r) {
    if (!r || r->cb != sizeof(_ZQAPI_OwnershipInfo)) return ZQSTANDIN_ERR_ARGUMENT;
    auto [rc, a] = Ask(hzq, "ownership");
    if (rc != 0) return rc;
    const json owners = a.value("owners", json::array());
    if (index >= owners.size()) return ZQSTANDIN_ERR_NOT_FOUND;
    const json& o = owners[index];
    r->featureOwnership = o.value("features", 0u);
    if (!Fill(r->ownerGuid, r->cbOwnerGuid, o.value("ownerGuid", std::string())))
        return ZQSTANDIN_ERR_BUFFER;
    // Taken only after the recorder has answered, so a slow request on one handle does not hold up
    // reads on others.
    std::lock_guard<std::mutex> lock(g_ownedMutex);
    OwnedTexts& t = g_owned[hzq];
    // Frees the texts lent by the previous read on this handle. The failures above return earlier
    // and leave those texts in place.
    t = OwnedTexts{};
    auto users = o.value("users", std::vector<std::string>{});
    auto groups = o.value("groups", std::vector<std::string>{});
    t.texts.reserve(users.size() + groups.size());
    for (auto& u : users) t.texts.push_back(u);
    for (auto& g : groups) t.texts.push_back(g);
    // Pointers are taken only once all the strings are in place, as growing the vector could move
    // them. Users come first: with 2 users and 1 group, indexes 0 and 1 go to users and 2 to
    // groups.
    for (size_t i = 0; i < t.texts.size(); ++i)
        (i < users.size() ? t.users : t.groups).push_back(t.texts[i].data());
    t.indicators = o.value("indicators", std::vector<int32_t>{});
    // An empty list is given as null with a count of 0, a form ZQAPI_UpdateOwnership also accepts.
    r->users = t.users.empty() ? nullptr : t.users.data();
    r->numUsersOwned = t.users.size();
    r->userGroups = t.groups.empty() ? nullptr : t.groups.data();
    r->numUserGroupsOwned = t.groups.size();
    r->indicatorTypes = t.indicators.empty() ? nullptr : t.indicators.data();
    r->numIndicatorTypes = t.indicators.size();
    return 0;
}

}  // extern "C"
