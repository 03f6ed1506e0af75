"""The smallest PE32+ (x86-64) executable the release check's tests sign.

    make(path)     writes it (1 KiB: headers, then one section holding `ret`)
    image()        returns its bytes

File layout (file alignment 0x200, section alignment 0x1000):

    0x000  DOS header, "MZ", e_lfanew = 0x40
    0x040  "PE\\0\\0", COFF file header (machine 0x8664, one section)
    0x058  optional header, PE32+ (magic 0x20B), 16 data directories, all 0
    0x148  section header ".text": RVA 0x1000, raw data at 0x200
    0x200  .text: 0xC3 (ret), zeros up to 0x400

The CheckSum field is left 0, as linkers do; osslsigncode sets it when it
signs. Nothing here depends on the launcher or its build.
"""

import struct

DOS_HEADER_SIZE = 0x40
PE_OFFSET = 0x40                      # e_lfanew
COFF_OFFSET = PE_OFFSET + 4
OPTIONAL_OFFSET = COFF_OFFSET + 20
OPTIONAL_SIZE = 112 + 16 * 8          # PE32+ fields, then 16 directories
CHECKSUM_OFFSET = OPTIONAL_OFFSET + 64
DIRECTORIES_OFFSET = OPTIONAL_OFFSET + 112
SECTION_OFFSET = OPTIONAL_OFFSET + OPTIONAL_SIZE
FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
CODE_OFFSET = FILE_ALIGNMENT          # file offset of .text's raw data
CODE_RVA = SECTION_ALIGNMENT
CODE = b"\xc3"                        # ret: the process ends with eax


def image():
    """The executable's bytes."""
    dos = bytearray(DOS_HEADER_SIZE)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, PE_OFFSET)

    coff = struct.pack(
        "<HHIIIHH",
        0x8664,               # Machine: AMD64
        1,                    # NumberOfSections
        0,                    # TimeDateStamp
        0, 0,                 # PointerToSymbolTable, NumberOfSymbols
        OPTIONAL_SIZE,        # SizeOfOptionalHeader
        0x0022)               # EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE

    optional = struct.pack(
        "<HBBIIIIIQIIHHHHHHIIIIHHQQQQII",
        0x20B,                # Magic: PE32+
        14, 0,                # linker version
        FILE_ALIGNMENT,       # SizeOfCode
        0, 0,                 # SizeOfInitializedData, SizeOfUninitializedData
        CODE_RVA,             # AddressOfEntryPoint
        CODE_RVA,             # BaseOfCode
        0x140000000,          # ImageBase
        SECTION_ALIGNMENT,
        FILE_ALIGNMENT,
        6, 0,                 # operating system version
        0, 0,                 # image version
        6, 0,                 # subsystem version
        0,                    # Win32VersionValue
        CODE_RVA + SECTION_ALIGNMENT,  # SizeOfImage
        FILE_ALIGNMENT,       # SizeOfHeaders
        0,                    # CheckSum
        2,                    # Subsystem: Windows GUI
        0x8160,               # HIGH_ENTROPY_VA|DYNAMIC_BASE|NX_COMPAT|TS_AWARE
        0x100000, 0x1000,     # stack reserve, commit
        0x100000, 0x1000,     # heap reserve, commit
        0,                    # LoaderFlags
        16)                   # NumberOfRvaAndSizes
    optional += bytes(16 * 8)  # export, import, ..., 4 = certificate table

    section = struct.pack(
        "<8sIIIIIIHHI",
        b".text",
        len(CODE),            # VirtualSize
        CODE_RVA,             # VirtualAddress
        FILE_ALIGNMENT,       # SizeOfRawData
        CODE_OFFSET,          # PointerToRawData
        0, 0, 0, 0,           # relocations and line numbers: none
        0x60000020)           # CODE | MEM_EXECUTE | MEM_READ

    headers = bytes(dos) + b"PE\0\0" + coff + optional + section
    assert len(headers) == SECTION_OFFSET + 40
    headers = headers.ljust(CODE_OFFSET, b"\0")
    return headers + CODE.ljust(FILE_ALIGNMENT, b"\0")


def make(path):
    """Writes the executable to path."""
    with open(path, "wb") as out:
        out.write(image())
