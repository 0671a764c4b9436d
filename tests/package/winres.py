"""Reads compiled Windows resources (.res files, as windres -O res writes
them): the entries, icon groups and version records. Standard library only."""
import struct

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


class ResError(Exception):
    pass


def _align4(n):
    return (n + 3) & ~3


def _name_or_id(data, pos):
    """A resource type or name: 0xFFFF + ordinal, or a NUL-ended UTF-16 string."""
    if pos + 2 > len(data):
        raise ResError("truncated header")
    (first,) = struct.unpack_from("<H", data, pos)
    if first == 0xFFFF:
        (ordinal,) = struct.unpack_from("<H", data, pos + 2)
        return ordinal, pos + 4
    end = pos
    while True:
        if end + 2 > len(data):
            raise ResError("unterminated name")
        if data[end:end + 2] == b"\0\0":
            break
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def entries(data):
    """[(type, name, language, bytes)] of every resource in a .res file."""
    out = []
    pos = 0
    while pos < len(data):
        if pos + 8 > len(data):
            raise ResError(f"truncated entry at {pos}")
        size, header_size = struct.unpack_from("<II", data, pos)
        if header_size < 16 or pos + header_size + size > len(data):
            raise ResError(f"bad entry at {pos}: header {header_size}, data {size}")
        rtype, p = _name_or_id(data, pos + 8)
        name, p = _name_or_id(data, p)
        p = _align4(p)
        # DataVersion, MemoryFlags, LanguageId, Version, Characteristics
        _, _, language, _, _ = struct.unpack_from("<IHHII", data, p)
        body = data[pos + header_size:pos + header_size + size]
        # The file starts with an empty entry that only marks the format.
        if not (rtype == 0 and name == 0 and size == 0):
            out.append((rtype, name, language, body))
        pos = _align4(pos + header_size + size)
    return out


def find(res, rtype, name=None):
    return [body for t, n, _, body in res if t == rtype and (name is None or n == name)]


def icon_group(body):
    """GRPICONDIR: [(width, height, colours, planes, bit count, bytes, icon id)],
    with 256 for a size written as 0."""
    reserved, kind, count = struct.unpack_from("<HHH", body, 0)
    if reserved != 0 or kind != 1:
        raise ResError(f"not an icon group (reserved {reserved}, type {kind})")
    if len(body) != 6 + 14 * count:
        raise ResError(f"icon group of {len(body)} bytes for {count} entries")
    out = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", body, 6 + 14 * i)
        out.append((w or 256, h or 256, colours, planes, bits, size, icon_id))
    return out


def _version_node(data, pos):
    """One node of a VS_VERSIONINFO tree: (key, value, type, children), end."""
    length, value_length, vtype = struct.unpack_from("<HHH", data, pos)
    if length < 6 or pos + length > len(data):
        raise ResError(f"bad version node at {pos}")
    end = pos + length
    key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise ResError("unterminated version key")
    key = data[pos + 6:key_end].decode("utf-16-le")
    p = _align4(key_end + 2)
    # Text values count UTF-16 units (NUL included); binary values bytes.
    nbytes = value_length * 2 if vtype == 1 else value_length
    raw = data[p:p + nbytes]
    value = raw.decode("utf-16-le").rstrip("\0") if vtype == 1 else raw
    p = _align4(p + nbytes) if nbytes else p
    children = []
    while p < end:
        child, p = _version_node(data, p)
        children.append(child)
        p = _align4(p)
    return (key, value, vtype, children), end


FIXED_FIELDS = ("signature", "struc_version", "file_version_ms", "file_version_ls", "product_version_ms",
                "product_version_ls", "flags_mask", "flags", "os", "type", "subtype", "date_ms", "date_ls")


def version_info(body):
    """{"fixed": {field: int}, "strings": {lang-codepage: {name: text}},
    "translations": [(language, codepage)]}"""
    (key, value, _, children), _ = _version_node(body, 0)
    if key != "VS_VERSION_INFO" or len(value) != 52:
        raise ResError(f"not a version record: {key!r} with {len(value)} bytes of fixed info")
    fixed = dict(zip(FIXED_FIELDS, struct.unpack("<13I", value)))
    strings, translations = {}, []
    for ckey, _, _, grandchildren in children:
        if ckey == "StringFileInfo":
            for table, _, _, items in grandchildren:
                strings[table] = {k: v for k, v, _, _ in items}
        elif ckey == "VarFileInfo":
            for vkey, vvalue, _, _ in grandchildren:
                if vkey == "Translation":
                    translations += [struct.unpack_from("<HH", vvalue, i) for i in range(0, len(vvalue), 4)]
    return {"fixed": fixed, "strings": strings, "translations": translations}


def four_part(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
