"""Reads the version resource of a Windows program (PE32 or PE32+) without Windows: the
fixed file and product versions and the strings of its StringFileInfo.

    version_info(path) -> {"FileVersion": "0.1.0", ..., "fixed": {"file": (0, 1, 0, 0), "product": ...}}
"""
import struct

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class NotAVersionedProgram(Exception):
    pass


def _resource_section(data):
    if data[:2] != b"MZ":
        raise NotAVersionedProgram("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotAVersionedProgram("no PE header")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if not resource_rva:
        raise NotAVersionedProgram("no resources")
    table = optional + optional_size
    mapping = []
    for i in range(sections):
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", data, table + 40 * i + 8)
        mapping.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset_of(rva):
        for address, size, raw in mapping:
            if address <= rva < address + size:
                return raw + rva - address
        raise NotAVersionedProgram("address 0x%x lies in no section" % rva)

    return offset_of(resource_rva), offset_of


def _entries(data, base, directory):
    named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
    for i in range(named + numbered):
        ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
        yield ident, target


def _version_resource(data):
    base, offset_of = _resource_section(data)
    for ident, target in _entries(data, base, 0):
        if ident != RT_VERSION or not target & 0x80000000:
            continue
        names = target & 0x7FFFFFFF
        for _, languages in _entries(data, base, names):
            for _, leaf in _entries(data, base, languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                start = offset_of(rva)
                return data[start:start + size]
    raise NotAVersionedProgram("no version resource")


def _align(offset):
    return (offset + 3) & ~3


def _block(data, at):
    """One block of the version tree: (key, value bytes, is text, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_start = at + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = _align(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_start:value_start + value_bytes]
    children = []
    child = _align(value_start + value_bytes)
    while child < end:
        block = _block(data, child)
        children.append(block)
        child = _align(block[4])
    return key, value, kind == 1, children, end


def version_info(path):
    with open(path, "rb") as f:
        data = f.read()
    resource = _version_resource(data)
    key, value, _, children, _ = _block(resource, 0)
    if key != "VS_VERSION_INFO":
        raise NotAVersionedProgram("the version resource starts with %r" % key)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", value)
    if signature != FIXED_SIGNATURE:
        raise NotAVersionedProgram("no fixed file information")
    info = {"fixed": {
        "file": (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
        "product": (product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF),
    }}
    for child_key, _, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, strings, _ in tables:
            for name, text, _, _, _ in strings:
                info[name] = text.decode("utf-16-le").rstrip("\0")
    return info


if __name__ == "__main__":
    import sys
    for name, value in sorted(version_info(sys.argv[1]).items()):
        print("%s: %s" % (name, value))
