#!/usr/bin/env python3
"""Generates the recorder library's C layouts and the wrapper tables from enums.decl and
records.decl.

Outputs (all into the build tree):
  include/zqapi/records.h   C header: enumeration constants, record layouts, layout checks
  include/zqapi/enums.hpp   C++ enumerations and their traits
  records_tables.cpp        member, record and enumeration tables of the wrapper model
"""
import re
import sys
from pathlib import Path

NUMBERS = {
    # token: (C type, size, align, NumType)
    "u8": ("uint8_t", 1, 1, "U8"),
    "i8": ("int8_t", 1, 1, "I8"),
    "u16": ("uint16_t", 2, 2, "U16"),
    "i16": ("int16_t", 2, 2, "I16"),
    "u32": ("uint32_t", 4, 4, "U32"),
    "i32": ("int32_t", 4, 4, "I32"),
    "u64": ("uint64_t", 8, 8, "U64"),
    "i64": ("int64_t", 8, 8, "I64"),
    "size": ("size_t", 8, 8, "U64"),
    "intptr": ("intptr_t", 8, 8, "I64"),
}
FLOATS = {"float": ("float", 4, 4), "double": ("double", 8, 8)}
ELEMS = {"u8": ("uint8_t", "U8"), "u32": ("uint32_t", "U32"), "i32": ("int32_t", "I32"),
         "text": ("char*", "Text")}
PTR = 8


class DeclError(Exception):
    pass


def parse_enums(path):
    enums, cur = [], None
    for no, raw in enumerate(Path(path).read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if parts[0] == "enum":
            if len(parts) != 3 or parts[2] not in ("plain", "flags", "long"):
                raise DeclError(f"{path}:{no}: enum NAME plain|flags|long")
            cur = {"name": parts[1], "form": parts[2], "members": []}
            enums.append(cur)
        else:
            if cur is None or len(parts) != 2:
                raise DeclError(f"{path}:{no}: member line outside an enum")
            value = int(parts[1])
            if cur["form"] != "long" and not (-2**31 <= value < 2**31):
                raise DeclError(f"{path}:{no}: {value} needs a long enumeration")
            if any(m[0] == parts[0] for m in cur["members"]):
                raise DeclError(f"{path}:{no}: duplicate member {parts[0]}")
            cur["members"].append((parts[0], value))
    return enums


def parse_records(path, enum_names):
    records, cur = [], None
    for no, raw in enumerate(Path(path).read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        where = f"{path}:{no}"
        if parts[0] == "record" and cur is None:
            cur = {"name": parts[1], "error": parts[1], "payload": [], "members": [], "where": where}
            for opt in parts[2:]:
                key, _, val = opt.partition("=")
                if key == "error":
                    cur["error"] = val
                elif key == "payload":
                    cur["payload"] = val.split(",")
                else:
                    raise DeclError(f"{where}: unknown record option {opt}")
            continue
        if parts == ["end"]:
            if cur is None:
                raise DeclError(f"{where}: end outside a record")
            records.append(cur)
            cur = None
            continue
        if cur is None:
            raise DeclError(f"{where}: member outside a record")
        if len(parts) < 2:
            raise DeclError(f"{where}: member NAME TYPE [attributes]")
        m = {"name": parts[0], "type": parts[1], "attrs": {}, "where": where}
        for a in parts[2:]:
            key, _, val = a.partition("=")
            if key not in ("size", "hidden", "len", "count", "readonly", "password", "noalloc", "enum"):
                raise DeclError(f"{where}: unknown attribute {a}")
            m["attrs"][key] = val or True
        if "enum" in m["attrs"] and m["attrs"]["enum"] not in enum_names:
            raise DeclError(f"{where}: unknown enumeration {m['attrs']['enum']}")
        if any(x["name"] == m["name"] for x in cur["members"]):
            raise DeclError(f"{where}: duplicate member {m['name']}")
        cur["members"].append(m)
    if cur is not None:
        raise DeclError(f"{path}: record {cur['name']} has no end")
    return records


def classify(rec, m, by_name):
    """Fills in kind, C declaration, size and alignment of one member."""
    t, a = m["type"], m["attrs"]
    m["link"] = None
    m["record"] = None
    m["elem"] = None
    m["num"] = None
    mt = re.fullmatch(r"(\w+)\[(\d+)\]", t)
    mr = re.fullmatch(r"(nested|ptr|array)\((\w+)\)", t)
    mraw = re.fullmatch(r"raw\((.+)\)", t)
    if t in NUMBERS:
        ctype, size, align, num = NUMBERS[t]
        m.update(kind="Number", ctype=ctype, size=size, align=align, num=num, decl=f"{ctype} {m['name']}")
    elif t in FLOATS:
        ctype, size, align = FLOATS[t]
        m.update(kind="Float", ctype=ctype, size=size, align=align, decl=f"{ctype} {m['name']}")
    elif t == "char":
        m.update(kind="Char", ctype="char", size=1, align=1, decl=f"char {m['name']}")
    elif t == "text":
        m.update(kind="Text", ctype="char*", size=PTR, align=PTR, decl=f"char* {m['name']}")
    elif t == "guid":
        m.update(kind="Guid", ctype="ZQAPI_GUID", size=16, align=1, decl=f"ZQAPI_GUID {m['name']}")
    elif t == "handle":
        m.update(kind="Handle", ctype="void*", size=PTR, align=PTR, decl=f"void* {m['name']}")
    elif mraw:
        ctype = mraw.group(1)
        cdecl = f"struct {ctype}" if ctype.startswith("_") else ctype
        m.update(kind="Raw", ctype=ctype, size=PTR, align=PTR, decl=f"{cdecl} {m['name']}")
    elif mt:
        base, n = mt.group(1), int(mt.group(2))
        if base == "char":
            m.update(kind="FixedText", ctype=f"char[{n}]", size=n, align=1, decl=f"char {m['name']}[{n}]")
        elif base == "bytes":
            m.update(kind="Bytes", ctype=f"uint8_t[{n}]", size=n, align=1, decl=f"uint8_t {m['name']}[{n}]")
        elif base == "u16":
            if not a.get("hidden"):
                raise DeclError(f"{m['where']}: word arrays are reserved and hidden")
            m.update(kind="Reserved", ctype=f"uint16_t[{n}]", size=2 * n, align=2,
                     decl=f"uint16_t {m['name']}[{n}]")
        else:
            raise DeclError(f"{m['where']}: unknown fixed array {t}")
    elif mr:
        how, target = mr.groups()
        if how == "array" and target in ELEMS:
            ctype, elem = ELEMS[target]
            m.update(kind="Array", ctype=f"{ctype}*", size=PTR, align=PTR, elem=elem,
                     decl=f"{ctype}* {m['name']}")
        else:
            if target not in by_name:
                raise DeclError(f"{m['where']}: unknown record {target}")
            tr = by_name[target]
            if how == "nested":
                if "size_total" not in tr:
                    raise DeclError(f"{m['where']}: {target} must be declared before {rec['name']}")
                m.update(kind="Nested", ctype=f"_{target}", size=tr["size_total"], align=tr["align"],
                         decl=f"struct _{target} {m['name']}")
            elif how == "ptr":
                m.update(kind="RecordPtr", ctype=f"_{target}*", size=PTR, align=PTR,
                         decl=f"struct _{target}* {m['name']}")
            else:
                m.update(kind="Array", ctype=f"_{target}*", size=PTR, align=PTR, elem="Record",
                         decl=f"struct _{target}* {m['name']}")
            m["record"] = target
    else:
        raise DeclError(f"{m['where']}: unknown type {t}")

    # Roles of bookkeeping members.
    m["role"] = "Plain"
    if a.get("size"):
        if m["kind"] != "Number" or m["name"] != "cb":
            raise DeclError(f"{m['where']}: the size member is a number named cb")
        m["role"] = "Size"
    if "len" in a:
        m["role"] = "Length"
    if "count" in a:
        m["role"] = "ReadOnlyCount" if a.get("readonly") else "Count"
    m["hidden"] = bool(a.get("hidden")) or m["role"] in ("Length", "Count")
    m["password"] = bool(a.get("password"))
    m["noalloc"] = bool(a.get("noalloc"))
    m["enum"] = a.get("enum")


def link_members(rec):
    names = {m["name"]: i for i, m in enumerate(rec["members"])}
    for i, m in enumerate(rec["members"]):
        a = m["attrs"]
        for key, want in (("len", "Text"), ("count", "Array")):
            if key in a:
                if m["kind"] != "Number":
                    raise DeclError(f"{m['where']}: {key} member must be a number")
                target = a[key]
                if target not in names or rec["members"][names[target]]["kind"] != want:
                    raise DeclError(f"{m['where']}: {key}={target} does not name a {want} member")
                tm = rec["members"][names[target]]
                if tm["link"] is not None:
                    raise DeclError(f"{m['where']}: {target} already has a {key} member")
                tm["link"] = i
                m["link"] = names[target]
    for m in rec["members"]:
        if m["kind"] == "Array" and m["link"] is None:
            raise DeclError(f"{m['where']}: array {m['name']} has no count member")


def lay_out(rec):
    off, align = 0, 1
    for m in rec["members"]:
        off = (off + m["align"] - 1) // m["align"] * m["align"]
        m["offset"] = off
        off += m["size"]
        align = max(align, m["align"])
    rec["align"] = align
    rec["size_total"] = (off + align - 1) // align * align


def c_ident(enum_name, member):
    return f"{enum_name}_{member}"


def gen_c_header(enums, records):
    out = []
    w = out.append
    w("/* Generated from enums.decl and records.decl by gen_records.py; do not edit. */")
    w("/* The records and enumerations of the closed recorder library, as the library lays them out")
    w("   in memory: natural alignment, no packing. Usable from C and from C++. */")
    w("#ifndef ZQAPI_RECORDS_H")
    w("#define ZQAPI_RECORDS_H")
    w("")
    w("#include <stddef.h>")
    w("#include <stdint.h>")
    w("")
    w("#ifdef __cplusplus")
    w('extern "C" {')
    w("#endif")
    w("")
    w("/* A GUID as it lies inside a record: the first three fields little-endian, the last two in")
    w("   written order. */")
    w("typedef struct ZQAPI_GUID {")
    w("    uint8_t bytes[16];")
    w("} ZQAPI_GUID;")
    w("")
    w("/* The callback that the library calls: kind, value, payload and payload size in bytes. */")
    w("struct _ZQAPI_Payload;")
    w("typedef int32_t (*ZQAPI_Callback)(int32_t kind, intptr_t value, struct _ZQAPI_Payload* payload,")
    w("                                  size_t size);")
    w("")
    w("#define ZQAPI_INVALID_BIAS (-1)")
    w("#define ZQAPI_INVALID_OFFSET_SECONDS 2147483647")
    w("#define ZQAPI_LOGIN_STATUS_MASK 255")
    w("#define ZQAPI_LOGIN_KERBEROS 256")
    w("#define ZQAPI_LOGIN_OAUTH 512")
    w("")
    w("/* Login status values: the low 8 bits of a Login callback's value. */")
    for name, value in (("NONE", 0), ("SERVER_SIDE_LDAP_FAIL", 1), ("SERVER_SIDE_LDAP_UNAUTHORIZED", 2),
                        ("SERVER_SIDE_KERBEROS_FAIL", 3), ("NOT_ENTERPRISE_SYSTEM", 4),
                        ("INVALID_OR_MISSING_USER_ACCOUNTS_XML", 5), ("INVALID_USER_OR_PASSWORD", 6),
                        ("SEND_REQUEST_FAILED", 7), ("PASSWORD_CHANGE_REQUIRED", 8), ("OTHER", 255)):
        w(f"#define ZQAPI_LOGIN_ERROR_{name} {value}")
    w("")
    w("/* ---- Enumerations: constants named <enumeration>_<member>. ---- */")
    for e in enums:
        w("")
        w(f"/* {e['name']} ({e['form']}) */")
        if e["form"] == "long":
            w("#ifdef __cplusplus")
            w(f"enum {e['name']}_Values : int64_t {{")
            w("#else")
            w(f"enum {e['name']}_Values {{")
            w("#endif")
        else:
            w(f"enum {e['name']}_Values {{")
        for name, value in e["members"]:
            lit = f"{value}" if value >= 0 else f"({value})"
            if value == -2**31:
                lit = "(-2147483647 - 1)"
            w(f"    {c_ident(e['name'], name)} = {lit},")
        w("};")
    w("")
    w("/* ---- Records: the C layout of record R is struct _R. ---- */")
    for r in records:
        w(f"typedef struct _{r['name']} _{r['name']};")
    for r in records:
        w("")
        w(f"struct _{r['name']} {{")
        for m in r["members"]:
            note = []
            if m["role"] == "Size":
                note.append("size of the record")
            elif m["role"] == "Length":
                note.append(f"bytes of {r['members'][m['link']]['name']}")
            elif m["role"] in ("Count", "ReadOnlyCount"):
                note.append(f"elements of {r['members'][m['link']]['name']}")
            if m["enum"]:
                note.append(m["enum"])
            if m["password"]:
                note.append("secret")
            comment = f" /* {'; '.join(note)} */" if note else ""
            w(f"    {m['decl']};{comment}")
        w("};")
    w("")
    w("/* Layout checks for the 64-bit platforms. */")
    w("#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu")
    w("#ifdef __cplusplus")
    w("#define ZQAPI_LAYOUT_CHECK(e, m) static_assert(e, m)")
    w("#else")
    w("#define ZQAPI_LAYOUT_CHECK(e, m) _Static_assert(e, m)")
    w("#endif")
    for r in records:
        w(f"ZQAPI_LAYOUT_CHECK(sizeof(_{r['name']}) == {r['size_total']}, \"size of {r['name']}\");")
        for m in r["members"]:
            w(f"ZQAPI_LAYOUT_CHECK(offsetof(_{r['name']}, {m['name']}) == {m['offset']}, "
              f"\"{r['name']}.{m['name']}\");")
    w("#undef ZQAPI_LAYOUT_CHECK")
    w("#endif")
    w("")
    w("#ifdef __cplusplus")
    w("}")
    w("#endif")
    w("")
    w("#endif /* ZQAPI_RECORDS_H */")
    return "\n".join(out) + "\n"


def gen_enums_hpp(enums):
    out = []
    w = out.append
    w("// Generated from enums.decl by gen_records.py; do not edit.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w('#include "zqapi/enum_info.hpp"')
    w("")
    w("namespace kestrane::zqapi {")
    for e in enums:
        base = "int64_t" if e["form"] == "long" else "int32_t"
        w("")
        w(f"enum class {e['name']} : {base} {{")
        for name, value in e["members"]:
            lit = str(value) if value != -2**31 else "-2147483647 - 1"
            w(f"    {name} = {lit},")
        w("};")
        w(f"extern const EnumInfo kEnum_{e['name']};")
        w("template <>")
        w(f"struct EnumTraits<{e['name']}> {{")
        w(f"    static const EnumInfo& Info() {{ return kEnum_{e['name']}; }}")
        w("};")
    w("")
    w("}  // namespace kestrane::zqapi")
    return "\n".join(out) + "\n"


def gen_tables(enums, records):
    out = []
    w = out.append
    w("// Generated from enums.decl and records.decl by gen_records.py; do not edit.")
    w("#include <cstddef>")
    w("")
    w('#include "zqapi/enums.hpp"')
    w('#include "zqapi/record_info.hpp"')
    w('#include "zqapi/records.h"')
    w("")
    w("namespace kestrane::zqapi {")
    w("")
    for e in enums:
        w(f"static const EnumMember kMembers_{e['name']}[] = {{")
        for name, value in e["members"]:
            lit = f"INT64_C({value})" if value != -2**31 else "INT64_C(-2147483648)"
            w(f'    {{"{name}", {lit}}},')
        w("};")
        form = {"plain": "Plain", "flags": "Flags", "long": "Long"}[e["form"]]
        w(f'const EnumInfo kEnum_{e["name"]}{{"{e["name"]}", EnumForm::{form}, kMembers_{e["name"]}, '
          f'{len(e["members"])}}};')
    w("")
    w("static const EnumInfo* const kAllEnums[] = {")
    for e in enums:
        w(f"    &kEnum_{e['name']},")
    w("};")
    w("")
    for r in records:
        w(f"extern const RecordInfo kRecord_{r['name']};")
    w("")
    for r in records:
        w(f"static const MemberInfo kMembersOf_{r['name']}[] = {{")
        for m in r["members"]:
            rec = f"&kRecord_{m['record']}" if m["record"] else "nullptr"
            enum = f"&kEnum_{m['enum']}" if m["enum"] else "nullptr"
            num = f"NumType::{m['num']}" if m["num"] else "NumType::None"
            elem = f"ElemKind::{m['elem']}" if m["elem"] else "ElemKind::None"
            link = m["link"] if m["link"] is not None else -1
            w(f'    {{"{m["name"]}", MemberKind::{m["kind"]}, MemberRole::{m["role"]}, '
              f'offsetof(_{r["name"]}, {m["name"]}), sizeof(_{r["name"]}::{m["name"]}), '
              f'alignof(decltype(_{r["name"]}::{m["name"]})), {num}, {elem}, {link}, '
              f'{str(m["hidden"]).lower()}, {str(m["password"]).lower()}, {str(m["noalloc"]).lower()}, '
              f'{rec}, {enum}, "{m["ctype"]}"}},')
        w("};")
        size_index = next((i for i, m in enumerate(r["members"]) if m["role"] == "Size"), -1)
        w(f'const RecordInfo kRecord_{r["name"]}{{"{r["name"]}", "{r["error"]}", sizeof(_{r["name"]}), '
          f'alignof(_{r["name"]}), kMembersOf_{r["name"]}, {len(r["members"])}, {size_index}}};')
        w("")
    w("static const RecordInfo* const kAllRecords[] = {")
    for r in records:
        w(f"    &kRecord_{r['name']},")
    w("};")
    w("")
    w("static const PayloadRoute kPayloadRoutes[] = {")
    for r in records:
        for kind in r["payload"]:
            w(f"    {{static_cast<int32_t>(ZQAPI_ParamType::{kind}), &kRecord_{r['name']}}},")
    w("};")
    w("")
    w("std::span<const EnumInfo* const> AllEnums() { return kAllEnums; }")
    w("std::span<const RecordInfo* const> AllRecords() { return kAllRecords; }")
    w("std::span<const PayloadRoute> PayloadRoutes() { return kPayloadRoutes; }")
    w("")
    for r in records:
        w(f"template <> const RecordInfo& RecordTraits<_{r['name']}>::Info() {{ return kRecord_{r['name']}; }}")
    w("")
    w("}  // namespace kestrane::zqapi")
    return "\n".join(out) + "\n"


def gen_traits_hpp(records):
    out = ["// Generated from records.decl by gen_records.py; do not edit.", "#pragma once", "",
           '#include "zqapi/record_info.hpp"', '#include "zqapi/records.h"', "",
           "namespace kestrane::zqapi {", ""]
    for r in records:
        out.append(f"template <> const RecordInfo& RecordTraits<_{r['name']}>::Info();")
    out += ["", "}  // namespace kestrane::zqapi", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main(argv):
    if len(argv) != 4:
        print("usage: gen_records.py ENUMS RECORDS OUTDIR", file=sys.stderr)
        return 2
    try:
        enums = parse_enums(argv[1])
        names = {e["name"] for e in enums}
        if len(names) != len(enums):
            raise DeclError("duplicate enumeration name")
        records = parse_records(argv[2], names)
        by_name = {}
        for r in records:
            if r["name"] in by_name:
                raise DeclError(f"duplicate record {r['name']}")
            by_name[r["name"]] = r
        param = next(e for e in enums if e["name"] == "ZQAPI_ParamType")
        kinds = {m for m, _ in param["members"]}
        for r in records:
            for m in r["members"]:
                classify(r, m, by_name)
            link_members(r)
            lay_out(r)
            for k in r["payload"]:
                if k not in kinds:
                    raise DeclError(f"{r['where']}: {k} is no callback kind")
    except DeclError as e:
        print(f"gen_records.py: {e}", file=sys.stderr)
        return 1
    out = Path(argv[3])
    write_if_changed(out / "include/zqapi/records.h", gen_c_header(enums, records))
    write_if_changed(out / "include/zqapi/enums.hpp", gen_enums_hpp(enums))
    write_if_changed(out / "include/zqapi/record_traits.hpp", gen_traits_hpp(records))
    write_if_changed(out / "records_tables.cpp", gen_tables(enums, records))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
