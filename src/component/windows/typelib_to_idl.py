#!/usr/bin/env python3
"""Writes the type library's text (component/tovrel_typelib.txt) as IDL for widl.

The Linux build compiles the same text with its own compiler; generating the Windows build's
IDL from it keeps one source for the GUIDs, DISPIDs, names and flags of both. Any line this
does not understand stops the build rather than being left out of one of them.

usage: typelib_to_idl.py TEXT IDL
"""
import sys

FLAGS = {"dual", "nonextensible", "oleautomation", "hidden", "restricted"}
CLASS_FLAGS = {"noncreatable", "control"}


def fail(number, line, why):
    sys.exit(f"{sys.argv[1]}:{number}: {why}: {line}")


def guid(text, number, line):
    if not (text.startswith("{") and text.endswith("}") and len(text) == 38):
        fail(number, line, "not a GUID in braces")
    return text[1:-1]


def main():
    source, target = sys.argv[1], sys.argv[2]
    library = None
    interfaces = []  # (name, iid, flags, methods[(id, name, parameters[(direction, name)])])
    classes = []  # (name, clsid, flags, interface)
    with open(source, encoding="utf-8") as text:
        for number, raw in enumerate(text, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            words = line.split()
            kind = words[0]
            if kind == "typelib":
                if words[1:] != ["1"]:
                    fail(number, line, "unknown text version")
            elif kind == "library" and len(words) == 5:
                library = (words[1], guid(words[2], number, line), words[3], int(words[4], 0))
            elif kind == "interface" and len(words) >= 3:
                flags = words[3:]
                if not set(flags) <= FLAGS:
                    fail(number, line, "unknown interface flag")
                interfaces.append((words[1], guid(words[2], number, line), flags, []))
            elif kind == "method" and len(words) == 3 and interfaces:
                interfaces[-1][3].append((int(words[1], 0), words[2], []))
            elif kind in ("in", "retval") and len(words) == 3 and interfaces and interfaces[-1][3]:
                if words[2] != "BSTR":
                    fail(number, line, "only BSTR parameters are known")
                interfaces[-1][3][-1][2].append((kind, words[1]))
            elif kind == "coclass" and len(words) >= 4:
                flags = words[4:]
                if not set(flags) <= CLASS_FLAGS:
                    fail(number, line, "unknown class flag")
                classes.append((words[1], guid(words[2], number, line), flags, words[3]))
            else:
                fail(number, line, "not understood")
    if library is None:
        sys.exit(f"{source}: no library line")

    name, libid, version, lcid = library
    out = [
        f"// Generated from {source.split('/')[-1]} by typelib_to_idl.py: edit that file.",
        'import "oaidl.idl";',
        "",
        f"[uuid({libid}), version({version}), lcid({lcid})]",
        f"library {name}",
        "{",
        '  importlib("stdole2.tlb");',
    ]
    for iname, iid, flags, methods in interfaces:
        attributes = ", ".join(["object", f"uuid({iid})"] + flags)
        out += ["", f"  [{attributes}]", f"  interface {iname} : IDispatch", "  {"]
        for dispid, mname, parameters in methods:
            listed = [
                f"[in] BSTR {p}" if direction == "in" else f"[out, retval] BSTR* {p}"
                for direction, p in parameters
            ]
            out.append(f"    [id({dispid})] HRESULT {mname}({', '.join(listed)});")
        out.append("  };")
    for cname, clsid, flags, interface in classes:
        if interface not in [i[0] for i in interfaces]:
            sys.exit(f"{source}: class {cname} names an unknown interface {interface}")
        attributes = ", ".join([f"uuid({clsid})"] + flags)
        out += ["", f"  [{attributes}]", f"  coclass {cname}", "  {",
                f"    [default] interface {interface};", "  };"]
    out.append("};")
    with open(target, "w", encoding="utf-8") as idl:
        idl.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
