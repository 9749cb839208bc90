#!/usr/bin/env python3
"""Generates the export prototypes, the ZqApi wrapper methods and the stand-in's default exports
from functions.tbl, so that the binding and the stand-in library share one source of truth.

usage: gen_functions.py functions.tbl OUTDIR
"""
import os
import sys

KEYWORDS = {'new', 'delete', 'default', 'class', 'template', 'register', 'this', 'auto', 'enum', 'union',
            'operator', 'private', 'public', 'protected', 'namespace', 'typename', 'bool', 'int', 'char',
            'float', 'double', 'long', 'short', 'signed', 'unsigned', 'void', 'const', 'volatile', 'struct'}

CORE = [  # exports handled by hand-written code: (result, name, C parameters)
    ('void*', 'Init', []),
    ('void', 'Cleanup', ['void* hzq']),
    ('const char*', 'GetVersion', []),
    ('int32_t', 'SetCallback', ['void* hzq', 'ZQAPI_Callback callback']),
    ('int32_t', 'SetCallbackEx', ['void* hzq', 'ZQAPI_CallbackEx callback', 'void* data']),
]


def ident(n):
    return n + '_' if n in KEYWORDS else n


class Param:
    def __init__(self, tok):
        parts = tok.split(':')
        self.k = parts[0]
        self.t = parts[1] if len(parts) > 1 else ''
        self.n = ident(parts[2]) if len(parts) > 2 else ''
        self.c = parts[3] if len(parts) > 3 else ''


class Fn:
    def __init__(self, line):
        head, ps = line.split('|')
        name, tmpl, ret, pol, flags = head.split()
        self.name = name
        self.tmpl, _, self.arg = tmpl.partition('=')
        self.ret = ret.replace('_', ' ') if ret == 'const_char*' else ret
        self.pol = pol
        self.static = flags == 'static'
        self.params = [Param(t) for t in ps.split()]

    def records(self):
        out = set()
        if self.tmpl in ('fill', 'sized_recs'):
            out.add(self.arg)
        for p in self.params:
            if p.k in ('r', 'rn', 's'):
                out.add(p.t)
            if p.k == 'p' and p.t.startswith('ZQAPI_'):
                out.add(p.t.rstrip('*'))
        return out

    def is_template(self):
        return False

    # --- C prototype -------------------------------------------------------------------------
    def c_params(self):
        out = [] if self.static else ['void* hzq']
        cells = 0
        for p in self.params:
            k = p.k
            if k == 'v':
                out.append('%s %s' % (p.t, p.n))
            elif k in ('t', 'e', 'g'):
                out.append('char* %s' % p.n)
            elif k in ('r', 'rn'):
                out.append('_%s* %s' % (p.t, p.n))
            elif k == 'p':
                if p.t.startswith('ZQAPI_'):
                    out.append('_%s %s' % (p.t, p.n))
                else:
                    out.append('%s %s' % (p.t, p.n))
            elif k == 'b':
                out.append('void* %s' % p.n)
                out.append('%s cb_%s' % (p.t, p.n))
            elif k == 'a':
                out.append('%s* %s' % (p.t, p.n))
                out.append('%s c_%s' % (p.c, p.n))
            elif k == 's':
                out.append('_%s* %s' % (p.t, p.n))
                out.append('%s c_%s' % (p.c, p.n))
            elif k == 'k':
                pass
            elif k == 'tlen':
                out.append('size_t* cb_%s' % p.n)
            elif k == 'tlen1':
                out.append('size_t cb_%s' % p.n)
            elif k == '@rec':
                out.append('_%s* record' % self.arg)
            elif k == '@tbuf':
                out.append('char* buffer')
                out.append('size_t size')
            elif k == '@buf':
                nb = sum(1 for q in self.params if q.k == '@buf')
                idx = [q for q in self.params if q.k == '@buf'].index(p)
                suffix = '' if nb == 1 else str(idx + 1)
                bt = {'sized_text': 'char*', 'sized_text2': 'char*', 'sized_bytes': 'void*',
                      'sized_nums': 'int32_t*', 'sized_enum': 'int32_t*',
                      'sized_recs': '_%s*' % self.arg}[self.tmpl]
                out.append('%s buffer%s' % (bt, suffix))
            elif k == '@len':
                nb = sum(1 for q in self.params if q.k == '@len')
                idx = [q for q in self.params if q.k == '@len'].index(p)
                suffix = '' if nb == 1 else str(idx + 1)
                out.append('%s* length%s' % (p.t, suffix))
            elif k == '@fbuf':
                out.append('char* buffer')
                out.append('size_t size')
            elif k == '@dib':
                out.append('void* header /* DibHeader* */')
            elif k == '@blob':
                out.append('%s data' % p.t.replace('**', '**'))
                out.append('%s* length' % p.n)
            elif k == '@cell':
                out.append('int32_t* value%d' % cells)
                cells += 1
            else:
                raise SystemExit('unknown parameter kind %s in %s' % (k, self.name))
        return out

    # --- C++ method signature ----------------------------------------------------------------
    def method_params(self):
        out = []
        for p in self.params:
            k = p.k
            if k == 'v':
                out.append('%s %s' % (p.t, p.n))
            elif k == 't':
                out.append('Text %s' % p.n)
            elif k == 'e':
                out.append('const char* %s' % p.n)
            elif k == 'g':
                out.append('std::string_view %s' % p.n)
            elif k == 'r':
                out.append('zqapi::Record& %s' % p.n)
            elif k == 'rn':
                out.append('zqapi::Record* %s' % p.n)
            elif k == 'p':
                if p.t.startswith('ZQAPI_'):
                    out.append('_%s %s' % (p.t, p.n))
                else:
                    out.append('%s %s' % (p.t, p.n))
            elif k == 'b':
                out.append('Bytes %s' % p.n)
            elif k == 'a':
                out.append('std::span<%s> %s' % (p.t, p.n))
            elif k == 's':
                out.append('const std::vector<zqapi::Record>& %s' % p.n)
            elif k == 'k':
                out.append('%s %s' % ('Text' if p.t == 't' else p.t, p.n))
        return out

    def result_type(self):
        t = self.tmpl
        if t == 'plain':
            if self.pol in ('nz', 'none'):
                return 'void'
            return self.ret
        if t == 'textres':
            return 'std::optional<std::string>'
        if t in ('textout', 'sized_text'):
            return 'std::string'
        if t == 'sized_text2':
            return 'std::pair<std::string, std::string>'
        if t == 'sized_bytes' or t == 'frame_jpeg':
            return 'std::vector<uint8_t>'
        if t == 'frame_dib':
            return 'std::pair<std::vector<uint8_t>, DibHeader>'
        if t == 'sized_nums':
            return 'ArrayAt<int32_t>'
        if t == 'sized_enum':
            return 'ArrayAt<int32_t, detail::EnumDecode<zqapi::%s>>' % self.arg
        if t == 'sized_recs':
            return 'RecordList'
        if t == 'fill':
            return 'zqapi::Record'
        if t == 'blob':
            return 'Mem'
        if t == 'values':
            n = sum(1 for p in self.params if p.k == '@cell')
            return 'std::tuple<%s>' % ', '.join(['int32_t'] * n)
        raise SystemExit('template ' + t)

    # --- body --------------------------------------------------------------------------------
    def body(self):
        pre = []
        args = [] if self.static else ['hzq_']
        t = self.tmpl
        lam = []  # lambda parameters made by the template
        cells = 0
        bufs = 0
        for p in self.params:
            k = p.k
            if k == 'v':
                args.append(p.n)
            elif k == 't':
                pre.append('auto enc_%s = safeencode(%s);' % (p.n, p.n))
                args.append('detail::CStr(enc_%s)' % p.n)
            elif k == 'e':
                args.append('const_cast<char*>(%s)' % p.n)
            elif k == 'g':
                pre.append('auto guid_%s = _RgbGuid(%s);' % (p.n, p.n))
                args.append('reinterpret_cast<char*>(guid_%s.data())' % p.n)
            elif k == 'r':
                args.append('detail::RecordAddress<_%s>(%s)' % (p.t, p.n))
            elif k == 'rn':
                args.append('detail::RecordAddressOrNull<_%s>(%s)' % (p.t, p.n))
            elif k == 'p':
                args.append(p.n)
            elif k == 'b':
                args.append('const_cast<uint8_t*>(%s.data())' % p.n)
                args.append('static_cast<%s>(lenNil(%s))' % (p.t, p.n))
            elif k == 'a':
                args.append('%s.data()' % p.n)
                args.append('static_cast<%s>(lenNil(%s))' % (p.c, p.n))
            elif k == 's':
                pre.append('auto seq_%s = detail::RecordSeq<_%s>(%s);' % (p.n, p.t, p.n))
                args.append('seq_%s->Base<_%s>()' % (p.n, p.t))
                args.append('static_cast<%s>(lenNil(%s))' % (p.c, p.n))
            elif k == 'k':
                pass
            elif k == 'tlen':
                pre.append('size_t cbText_%s = lenNil(enc_%s);' % (p.n, p.n))
                args.append('&cbText_%s' % p.n)
            elif k == 'tlen1':
                args.append('(enc_%s ? enc_%s->size() + 1 : size_t{0})' % (p.n, p.n))
            elif k == '@rec':
                args.append('rec_')
                lam.append('_%s* rec_' % self.arg)
            elif k in ('@tbuf', '@fbuf'):
                args += ['buf_', 'size_']
                lam += ['char* buf_', 'size_t size_']
            elif k == '@buf':
                bt = {'sized_text': 'char*', 'sized_text2': 'char*', 'sized_bytes': 'void*',
                      'sized_nums': 'int32_t*', 'sized_enum': 'int32_t*',
                      'sized_recs': '_%s*' % self.arg}[t]
                args.append('buf%d_' % bufs)
                lam.append('%s buf%d_' % (bt, bufs))
            elif k == '@len':
                args.append('len%d_' % bufs)
                lam.append('%s* len%d_' % (p.t, bufs))
                bufs += 1
            elif k == '@dib':
                args.append('hdr_')
                lam.append('void* hdr_')
            elif k == '@blob':
                args += ['addr_', 'len_']
                lam += ['%s addr_' % p.t, '%s* len_' % p.n]
            elif k == '@cell':
                args.append('cell%d_' % cells)
                lam.append('int32_t* cell%d_' % cells)
                cells += 1
        call = 'fn_(%s)' % ', '.join(args)
        lines = ['auto fn_ = Fn(&detail::Exports::%s, "%s");' % (self.name, self.name)]
        if not self.static:
            lines.append('CallScope scope_(*this);')
            lines.append('void* hzq_ = scope_.Handle();')
        lens = [p.t for p in self.params if p.k == '@len']
        w = lens[0] if lens else 'size_t'
        lines += pre
        lamhead = '[&](%s) { return %s; }' % (', '.join(lam), call)
        if t == 'plain':
            if self.pol == 'nz':
                lines.append('detail::RaiseOnNonzero(%s);' % call)
            elif self.pol == 'neg':
                lines.append('return detail::RaiseOnNegative(%s);' % call)
            elif self.pol == 'raw':
                lines.append('return %s;' % call)
            elif self.pol == 'none':
                lines.append('%s;' % call)
        elif t == 'textres':
            lines.append('return detail::TextResult(%s);' % call)
        elif t == 'textout':
            lines.append('return detail::TextOut(%s);' % lamhead)
        elif t == 'sized_text':
            lines.append('return detail::SizedText<%s>(%s);' % (w, lamhead))
        elif t == 'sized_text2':
            lines.append('return detail::SizedText2<%s>(%s);' % (w, lamhead))
        elif t == 'sized_bytes':
            lines.append('return detail::SizedBytes<%s>(%s);' % (w, lamhead))
        elif t == 'sized_nums':
            lines.append('return detail::SizedNumbers<%s>(%s);' % (w, lamhead))
        elif t == 'sized_enum':
            lines.append('return detail::SizedEnums<detail::EnumDecode<zqapi::%s>, %s>(%s);' % (self.arg, w, lamhead))
        elif t == 'sized_recs':
            lines.append('return detail::SizedRecords<_%s, %s>(%s);' % (self.arg, w, lamhead))
        elif t == 'fill':
            presets = [p for p in self.params if p.k == 'k']
            if presets:
                ps = ', '.join('{"%s", detail::ToValue(%s)}' % (p.n.rstrip('_'), p.n) for p in presets)
                lines.append('return detail::RecordFill<_%s>(%s, zqapi::Mapping{%s});'
                             % (self.arg, lamhead, ps))
            else:
                lines.append('return detail::RecordFill<_%s>(%s);' % (self.arg, lamhead))
        elif t == 'frame_jpeg':
            lines.append('return detail::FrameJpeg(%s);' % lamhead)
        elif t == 'frame_dib':
            lines.append('return detail::FrameDib(%s);' % lamhead)
        elif t == 'blob':
            b = [p for p in self.params if p.k == '@blob'][0]
            lines.append('return detail::BlobView<%s, %s>(%s);' % (b.t[:-1], b.n, lamhead))
        elif t == 'values':
            n = sum(1 for p in self.params if p.k == '@cell')
            lines.append('return detail::ValuesOut<%d>(%s);' % (n, lamhead))
        return lines


def main():
    tbl, outdir = sys.argv[1], sys.argv[2]
    fns = []
    for line in open(tbl, encoding='utf-8'):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        fns.append(Fn(line))
    os.makedirs(outdir, exist_ok=True)
    gen = '// Generated by gen_functions.py from functions.tbl; do not edit.\n'

    # 1. export prototypes, shared by the binding and the stand-in
    x = [gen, '#pragma once\n#include <cstddef>\n#include <cstdint>\n\n#include "zqapi/records.h"\n\n',
         'extern "C" {\n'
         '// ZQAPI_Callback comes with the records; the variant with caller data is declared here.\n'
         'typedef int32_t (*ZQAPI_CallbackEx)(int32_t kind, intptr_t value, struct _ZQAPI_Payload* payload,\n'
         '                                    size_t cb, void* data);\n'
         '}\n\n',
         '// X(result, name, (parameters), static flag): every export of the library, in table order.\n',
         '#define ZQ_EXPORT_LIST(X) \\\n']
    for r, n, ps in CORE:
        x.append('  X(%s, %s, (%s), 0) \\\n' % (r, n, ', '.join(ps) if ps else 'void'))
    for f in fns:
        ps = f.c_params()
        x.append('  X(%s, %s, (%s), %d) \\\n' % (f.ret, f.name, ', '.join(ps) if ps else 'void', 1 if f.static else 0))
    x.append('  /* end */\n\n')
    x.append('#define ZQ_EXPORT_COUNT %d\n' % (len(CORE) + len(fns)))
    recs = sorted(set().union(*[f.records() for f in fns]))
    enums = sorted(set(f.arg for f in fns if f.tmpl == 'sized_enum'))
    x.append('\n// Records and enumerations that the methods name.\n#define ZQ_RECORD_LIST(X) \\\n')
    x += ['  X(%s) \\\n' % r for r in recs]
    x.append('  /* end */\n#define ZQ_ENUM_LIST(X) \\\n')
    x += ['  X(%s) \\\n' % e for e in enums]
    x.append('  /* end */\n')
    open(os.path.join(outdir, 'zq_exports.h'), 'w').write(''.join(x))

    # 2. ZqApi method declarations and definitions
    decl = [gen]
    tmpl_defs = [gen]
    defs = [gen, '#include "zqapi.hpp"\n\nnamespace kestrane::zqapi_binding {\n\n']
    for f in fns:
        params = ', '.join(f.method_params())
        st = 'static ' if f.static else ''
        if f.is_template():
            decl.append('template <class Z_ = void>\n%s%s %s(%s);\n' % (st, f.result_type(), f.name, params))
            tmpl_defs.append('template <class Z_>\ninline %s ZqApi::%s(%s) {\n' % (f.result_type(), f.name, params))
            tmpl_defs += ['  %s\n' % l for l in f.body()]
            tmpl_defs.append('}\n\n')
        else:
            decl.append('%s%s %s(%s);\n' % (st or 'virtual ', f.result_type(), f.name, params))
            defs.append('%s ZqApi::%s(%s) {\n' % (f.result_type(), f.name, params))
            defs += ['  %s\n' % l for l in f.body()]
            defs.append('}\n\n')
    defs.append('}  // namespace kestrane::zqapi_binding\n')
    open(os.path.join(outdir, 'zqapi_methods_decl.inc'), 'w').write(''.join(decl))
    open(os.path.join(outdir, 'zqapi_methods_tmpl.inc'), 'w').write(''.join(tmpl_defs))
    open(os.path.join(outdir, 'zqapi_methods.cpp'), 'w').write(''.join(defs))

    # 3. method list for the binding's self-description (name, template, policy)
    lst = [gen, '#define ZQ_METHOD_LIST(X) \\\n']
    for f in fns:
        lst.append('  X(%s, "%s", "%s", %d) \\\n' % (f.name, f.tmpl, f.pol, 1 if f.static else 0))
    lst.append('  /* end */\n')
    open(os.path.join(outdir, 'zq_method_list.h'), 'w').write(''.join(lst))


if __name__ == '__main__':
    main()
