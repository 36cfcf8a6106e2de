#!/usr/bin/env python3
"""Reads a ZIP archive independently of the installer and prints what it holds as JSON:
every field of the local headers, data descriptors, central directory and end record,
each entry's content (hex) as Python's zipfile extracts it, and the zlib compression
levels whose raw Deflate output is exactly the entry's stored data.
    read_zip.py ARCHIVE"""
import json
import struct
import sys
import zipfile
import zlib


def main():
    path = sys.argv[1]
    data = open(path, "rb").read()
    eocd_at = data.rfind(b"PK\x05\x06")
    (sig, disk, cd_disk, n_disk, n_total, cd_size, cd_offset, comment_len) = struct.unpack_from("<IHHHHIIH", data, eocd_at)
    end = {"offset": eocd_at, "disk": disk, "cd_disk": cd_disk, "entries_disk": n_disk, "entries": n_total,
           "cd_size": cd_size, "cd_offset": cd_offset, "comment_length": comment_len,
           "trailing": len(data) - (eocd_at + 22)}
    entries = []
    at = cd_offset
    for _ in range(n_total):
        f = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, at)
        (sig, made_by, needed, flags, method, time, date, crc, csize, usize, nlen, xlen, clen, disk_start,
         internal, external, local_at) = f
        name_bytes = data[at + 46:at + 46 + nlen]
        central = {"signature": sig, "made_by": made_by, "needed": needed, "flags": flags, "method": method,
                   "time": time, "date": date, "crc": crc, "compressed": csize, "size": usize,
                   "extra_length": xlen, "comment_length": clen, "disk": disk_start, "internal": internal,
                   "external": external}
        at += 46 + nlen + xlen + clen
        l = struct.unpack_from("<IHHHHHIIIHH", data, local_at)
        (lsig, lneeded, lflags, lmethod, ltime, ldate, lcrc, lcsize, lusize, lnlen, lxlen) = l
        local = {"signature": lsig, "needed": lneeded, "flags": lflags, "method": lmethod, "time": ltime,
                 "date": ldate, "crc": lcrc, "compressed": lcsize, "size": lusize,
                 "name_hex": data[local_at + 30:local_at + 30 + lnlen].hex(), "extra_length": lxlen}
        dd_at = local_at + 30 + lnlen + lxlen + csize
        dsig, dcrc, dcsize, dusize = struct.unpack_from("<IIII", data, dd_at)
        descriptor = {"signature": dsig, "crc": dcrc, "compressed": dcsize, "size": dusize, "end": dd_at + 16}
        entries.append({"name_hex": name_bytes.hex(), "offset": local_at, "central": central, "local": local,
                        "descriptor": descriptor, "stored": [local_at + 30 + lnlen + lxlen, csize]})
    z = zipfile.ZipFile(path)
    z.testzip()
    for e, info in zip(entries, z.infolist()):
        start, size = e.pop("stored")
        stored = data[start:start + size]
        content = z.read(info)
        levels = []
        for level in range(10):
            c = zlib.compressobj(level, zlib.DEFLATED, -15)
            if c.compress(content) + c.flush() == stored:
                levels.append(level)
        e["levels"] = levels
    contents = {info.filename.encode("utf-8").hex(): z.read(info).hex() for info in z.infolist()}
    print(json.dumps({"end": end, "entries": entries, "contents": contents, "length": len(data)}))


if __name__ == "__main__":
    main()
