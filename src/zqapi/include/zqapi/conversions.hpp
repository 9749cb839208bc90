// The rules by which system code converts between its own values and the recorder library's
// records and enumerations: role privileges and user groups, recorder users and secure passwords,
// the identity-provider entry, failover and failback states, feature ownership, and the smaller
// readings that the importer makes of payloads and status records.
//
// Every function here is a pure conversion (no library call, no shared state) and is safe to
// call from any thread on records that the calling thread owns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zqapi/record.hpp"

namespace kestrane::zqapi {

// ---------------------------------------------------------------- roles and user groups

// The 32 privilege flag names of a user role: the members of ZQAPI_UserPermissions except
// Nothing, then the members of ZQAPI_AdminAccess, in member order.
std::vector<std::string_view> PrivilegeNames();

struct PrivilegeBits {
    std::uint32_t grfperm = 0;   // ZQAPI_UserPermissions bits
    std::uint32_t grfadmin = 0;  // ZQAPI_AdminAccess bits
    bool operator==(const PrivilegeBits&) const = default;
};

// Every true flag contributes the value of the member of its name. Throws EnumValueError for a
// name that is no privilege flag.
PrivilegeBits PrivilegeBitsFromFlags(const std::map<std::string, bool>& flags);
// Every privilege flag, true exactly when the bit of the member of its name is set.
std::map<std::string, bool> PrivilegeFlagsFromBits(PrivilegeBits bits);

// The four device kinds of a group, in the order the system handles them: Video (cameras), Audio
// (audio inputs), Serial (serial ports) and SoftTrigger (soft triggers).
std::span<const ZQAPI_UserGroupPermission> DeviceKinds();

// The per-kind switch of a role on one recorder: true (every device of the kind), nothing
// (per-device permissions) or false (no device of the kind).
using KindSwitch = std::optional<bool>;

struct DevicePermission {
    std::uint32_t id = 0;         // the device's identifier on the recorder
    std::int32_t kind = 0;        // one ZQAPI_UserGroupPermission value
    std::uint32_t privilege = 0;  // 1 live, 2 search, 3 both
    bool operator==(const DevicePermission&) const = default;
};

// A role's permissions as a recorder's user group holds them.
struct GroupPermissions {
    std::map<std::string, bool> flags;
    std::map<ZQAPI_UserGroupPermission, KindSwitch> switches;
    std::vector<DevicePermission> devices;
    bool split_live_search = false;  // some device has only live or only search
    std::uint32_t ptz_priority = 1;
};

// Reads a ZQAPI_CustomUserGroup2. Throws TypeError for another record type.
GroupPermissions ReadGroup(const Record& group2);

struct RoleGroupSettings {
    std::map<std::string, bool> flags;
    std::map<ZQAPI_UserGroupPermission, KindSwitch> switches;  // missing kinds count as false
    std::vector<DevicePermission> devices;
    std::uint32_t ptz_priority = 1;
    std::uint32_t two_way_audio_priority = 1;
    std::uint32_t remote_client_priority = 1;
};

// Writes a role into an existing ZQAPI_CustomUserGroup2: privilege bits, the OR of the kinds
// whose switch is true, one input per device permission, and exactly the three priorities Ptz,
// TwowayAudio and RemoteClient in that order. The group's name and GUID stay as they are.
void WriteRoleToGroup(Record& group2, const RoleGroupSettings& role);

// A new ZQAPI_CustomUserGroup2 from which a recorder creates a custom group of this name: all
// four device kinds (grfgroupPerm 15), no privileges, no inputs, no priorities.
Record NewCustomGroup(std::string_view role_name);

// ---------------------------------------------------------------- users and secure passwords

// The recorder's built-in role names and the role written for each ("Full Admin" FullAdmin,
// "Power User" PowerUser, "Live Only" LiveOnly, "Search Only" SearchOnly, "Live + Search"
// LiveSearch).
const std::map<std::string, ZQAPI_UserRole>& DefaultRoles();
// The role written for a role name: its built-in role, Nothing (a custom group) for any other.
ZQAPI_UserRole RoleForName(std::string_view role_name);

// What the system takes from one ZQAPI_UserInfo read from a recorder.
struct RecorderUser {
    std::string username;
    std::string role_name;   // the basic group's name
    std::string credential;  // password, or securePasswordHash when password is empty
    bool directory = false;  // loginMethod is Ldap
    std::int32_t settings = 0;
    bool custom_role = false;  // role Nothing
    // For a custom role: the group's privilege bits and GUID; no GUID (the null GUID) means the
    // user has no custom group.
    PrivilegeBits custom_bits;
    std::optional<std::string> group_guid;
};
RecorderUser ReadRecorderUser(const Record& user_info);

// Whether a recorder user's settings are as the system wants them: MustChangePassword for a
// local user who must change the password, Nothing for everyone else.
bool UserSettingsCorrect(std::int32_t settings, bool must_change_password, bool directory);

struct UserWrite {
    std::string username;
    std::optional<std::string> clear_password;  // not set for a recorder with secure passwords
    std::string role_name;
    bool directory = false;
    bool must_change_password = false;
};
// A blank ZQAPI_UserInfo for a new user: its basic group has grfgroupPerm 15.
Record NewUserInfo();
// Writes a user into a ZQAPI_UserInfo (new or read from the recorder).
void WriteUser(Record& user_info, const UserWrite& user);
// Asks the recorder to delete the user when the record is passed to UpdateUser2.
void MarkUserForDeletion(Record& user_info);

// The secure-password material of one user: the 64-byte verifier record and its 32-byte salt.
struct SecureCredential {
    std::vector<std::uint8_t> verifier;  // 64 bytes
    std::vector<std::uint8_t> salt;      // 32 bytes
};
std::string LowerHex(std::span<const std::uint8_t> bytes);
// The verifier hash as a recorder shows it in securePasswordHash: SHA-256 of the verifier's first
// 32 bytes followed by the salt, as lower-case hexadecimal. Throws ValueError for a verifier
// shorter than 32 bytes.
std::string VerifierHash(const SecureCredential& c);
// The ZQAPI_SecureUserPassword sent before a user is written to a recorder with secure passwords.
// Throws ValueError unless the verifier has 64 and the salt 32 bytes.
Record SecureUserPasswordFor(std::string_view username, const SecureCredential& c);
// Whether a recorder's verifier hash names this credential (letter case ignored).
bool VerifierHashMatches(std::string_view recorder_hash, const SecureCredential& c);

enum class MigrationOutcome { Done, NothingToReport, Failed };
// The outcome that a SecureUserMigration callback's value reports.
MigrationOutcome MigrationOutcomeOf(std::intptr_t value);

// ---------------------------------------------------------------- login callback value

struct LoginValue {
    int status = 0;  // 0 success, otherwise a login error value
    bool kerberos = false;
    bool oauth = false;
    bool succeeded() const { return status == 0; }
};
LoginValue DecodeLoginValue(std::intptr_t value);

// ---------------------------------------------------------------- identity provider

// The name of the system's identity-provider entry on every recorder.
inline constexpr std::string_view kIdentityProviderName = "idp01";

struct IdentityProviderSettings {
    std::string issuer_url;
    std::string client_id_ag;  // authorization-code flow
    std::string client_id_cc;  // client-credentials flow
    std::string role_claim;    // token claim that lists a user's groups
    std::string scope;         // scope of the authorization-code flow
};

// The ZQAPI_OAuthServiceInfo that the push writes; the three endpoint members stay unset.
Record OAuthServiceInfoFor(const IdentityProviderSettings& idp);
// Whether a recorder's entry (a ZQAPI_OAuthServiceInfo) matches the provider settings.
bool OAuthEntryMatches(const Record& info, const IdentityProviderSettings& idp);

enum class IdpEntryAction { Add, Keep, Replace, DeleteAndAdd };
// What the push does with the recorder's first entry (nothing when it has none).
IdpEntryAction PlanIdpEntry(const std::optional<Record>& first_entry,
                            const IdentityProviderSettings& idp);

// The key set record; throws ValueError unless both documents are given.
Record OAuthJwksInfoFor(std::string_view discovery_json, std::string_view jwks_json);
Record OAuthRoleFor(std::string_view idp_group, std::string_view role_name);
// A failed identity-provider call as logged: "-6 (ADD_IDP)", or the bare code when no
// ZQAPI_OAuthERR member has it ("-4").
std::string OAuthResultText(std::int32_t code);

// ---------------------------------------------------------------- failover and failback

// A failover state of the recorder library with the id and name of the failover status row that
// stands for it.
struct FailoverStatusEntry {
    ZQAPI_FailoverState state;
    int id;
    std::string_view name;
};
// The states that have a status row, in status-id order: NotSupported 1 "Not Supported",
// Available 2, SpareStandby 3 "Spare Standby", ProtectedStandby 4 "Protected Standby", SpareLive
// 5 "Spare In Use", SparePinned 6 "Pinned Spare". The status table's rows and every mapping
// between states and statuses are read from this one list.
std::span<const FailoverStatusEntry> FailoverStatuses();

// Status id of a failover state (NotSupported 1, Available 2, SpareStandby 3, ProtectedStandby 4,
// SpareLive 5, SparePinned 6); nothing for the states without a status.
std::optional<int> FailoverStatusIdFor(std::int32_t state);
// The recorder value of a status id; nothing for an unknown id.
std::optional<std::int32_t> FailoverStateForStatusId(int status_id);
// The status name of a status id ("Spare In Use"); empty for an unknown id.
std::string_view FailoverStatusName(int status_id);

// The state to set when a configuration is applied in failover mode (SpareStandby gives
// SpareLive, ProtectedStandby gives Available); nothing for any other current state.
std::optional<ZQAPI_FailoverState> StateForFailoverConfig(std::int32_t current);
// The state to set when a factory configuration is restored (SpareLive gives SpareStandby,
// Available gives ProtectedStandby); nothing for any other current state.
std::optional<ZQAPI_FailoverState> StateForFactoryRestore(std::int32_t current);

// Whether a failback state means the recorder supports failback (any state but NotSupported).
bool FailbackSupported(std::int32_t state);

// The issue type of each compatibility warning bit (NotSupported 1 ... StorageConfig 9 ...
// FailbackNotSupported 16).
const std::map<std::int64_t, int>& CompatibilityIssueTypeTable();
// Throws std::logic_error("Failover enum needs to be updated to match new API value: N") when a
// non-zero member of ZQAPI_FailoverCompatibilityWarnings has no issue type.
void CheckCompatibilityIssueTypes();
// The issue types of a CheckFailoverCompatibility result, in member order; none for a negative
// (failed) result.
std::vector<int> CompatibilityIssueTypes(std::int32_t result);

// What the importer copies out of a ZQAPI_FailbackPayload inside the callback.
struct FailbackProgress {
    std::uint16_t agent_port = 0;
    std::int32_t progress = 0;
    std::int64_t time = 0;
    std::uint16_t ms = 0;
    std::uint32_t fail_count = 0;
    // A non-zero agent port is news about the spare's agent; otherwise progress and error count
    // of the data transfer.
    bool reports_agent_port() const { return agent_port != 0; }
};
FailbackProgress CopyFailbackPayload(const Record& payload);

// ---------------------------------------------------------------- feature ownership

// The stored feature type of an ownership bit (UserManagement 1, Failover 2); nothing for
// Indicators and unknown bits.
std::optional<int> FeatureTypeForBit(std::uint32_t bit);

struct OwnerEntry {
    std::string owner;           // ownerGuid
    std::uint32_t features = 0;  // featureOwnership
};
// The owner of every feature bit set in some entry; a later owner overwrites an earlier one.
std::map<std::uint32_t, std::string> FeatureOwners(const std::vector<OwnerEntry>& owners);

// Taking ownership of this user is never sent ("Admin" in any letter case).
bool IsProtectedAdminUser(std::string_view username);

// The ZQAPI_OwnershipInfo of one ownership change: the feature and at most one item of each kind.
Record OwnershipChange(std::uint32_t feature, const std::optional<std::string>& user,
                       const std::optional<std::string>& user_group_guid,
                       const std::optional<std::int32_t>& indicator_type);
// The key of an owned item (a ZQAPI_OwnershipItem): its text when non-empty, else its number.
std::string OwnershipItemKey(const Record& item);

// The indicator types that the system owns, each kept at level Error and disabled.
std::span<const ZQAPI_IndicatorType> OwnedIndicatorTypes();
// Whether the indicator work runs for a recorder in this failover state.
bool IndicatorWorkAllowed(std::int32_t failover_state);

// ---------------------------------------------------------------- payload and status readings

// A recorder identifier carried in a uint32 member, read as signed: 4294967295 is -1.
std::int32_t SignedId(std::uint32_t id);

// The server event type of a sensor alarm by the payload's sensor type; nothing for others.
std::optional<std::string_view> SensorAlarmEventType(std::uint32_t sensor_type);

// The recording mode at a local day (0 Sunday to 6 Saturday) and hour of a 168-byte weekly
// schedule: the ZQAPI_ScheduleMode member name. Throws std::out_of_range for a day or hour
// outside the week or a schedule shorter than 168 bytes, EnumValueError for a byte that is no mode.
std::string_view RecordingModeAt(std::span<const std::uint8_t> schedule, int day, int hour);

// The shown name of an export state ("Writing Media"); nothing for a state outside the table.
std::optional<std::string_view> ExportStateText(std::int32_t state);
// The details of the "Auto Export" event. `status` is absent when GetExportProfileStatus failed;
// `profile_name` is absent when the profile could not be read.
struct ExportStatusReading {
    std::int32_t profile_id = -1;
    std::int32_t state = 0;
};
std::string ExportStatusDetails(const std::optional<ExportStatusReading>& status,
                                const std::optional<std::string>& profile_name);

// The details of a serial disconnection event: port type 0 UART, 1 IP.
std::string SerialPortDetails(std::uint8_t port_type, std::uint32_t port_id, std::string_view name,
                              std::string_view address, std::int32_t ip_port);

// The metadata field that a property of this name fills (first letter turned to lower case);
// nothing for a name that is none of the thirteen metadata fields.
std::optional<std::string> MetadataFieldFor(std::string_view property_name);
std::span<const std::string_view> MetadataFields();

// The details of a security-integration health event.
std::string AccessControlHealthDetails(std::string_view device_name, std::string_view message,
                                       std::string_view code);

// The status text of an audit log line: for Login "Failed" when status is non-zero, for
// SoftTrigger "Enabled" when status is 1 and "Disabled" otherwise, for SaveImage,
// CopyToClipboard and PrintImage the entry's start; empty for every other type.
std::string AuditStatusText(std::int32_t audit_type, std::int32_t status, std::int64_t start);

// The details of an archive alarm ("Disconnected for " address " at " mount point); nothing for a
// value that opens no alarm.
std::optional<std::string> ArchiveAlarmDetails(std::int32_t target_status, std::string_view address,
                                               std::string_view mount_point);
// The details of an archive-task alarm; `behind` words an Ok task that runs behind. Nothing for a
// value that opens no alarm.
std::optional<std::string> ArchiveTaskAlarmDetails(std::int32_t task, bool behind,
                                                   std::string_view address,
                                                   std::string_view mount_point);

// What a status value does to the alarm it governs.
enum class AlarmAction { Open, Close, Keep };
AlarmAction AccessControlAlarmAction(std::int32_t status);
AlarmAction ArchiveAlarmAction(std::int32_t target_status);
// `behind`: the target's tmHourEnd is later than its tmHourCurrent.
AlarmAction ArchiveTaskAlarmAction(std::int32_t task, bool behind);

}  // namespace kestrane::zqapi
