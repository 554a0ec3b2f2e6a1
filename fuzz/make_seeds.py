#!/usr/bin/env python3
"""Writes the seed corpus of the read-path fuzzer into fuzz/corpus/.

Each seed is: one byte with the number of read operations, one byte per
operation (kind + 21 * size index, see read_path_fuzzer.cpp), one byte with
the number of chunks, one byte per chunk (its length less one), then the
bytes the peer sends (chunk by chunk, the rest at once) before it closes.
"""
import os
import struct

READ, READ_SOME = 0, 1
VALUE = {"i8": 2, "i16": 3, "i32": 4, "i64": 5, "u8": 6, "u16": 7, "u32": 8, "u64": 9}
OUT = {"i8": 10, "i16": 11, "i32": 12, "i64": 13, "u8": 14, "u16": 15, "u32": 16, "u64": 17}
STRING_VALUE, STRING_OUT, STRING_OUT_FILLED = 18, 19, 20
SIZES = [0, 1, 2, 3, 7, 8, 9, 100, 4096, 65535, 65536, 65537, 200000]


def sized(kind, size):
    return kind + 21 * SIZES.index(size)


def frame(text):
    return struct.pack(">Q", len(text)) + text


def length(n):
    return struct.pack(">Q", n)


SEEDS = {
    "valid_frames": (
        [STRING_VALUE, STRING_OUT, OUT["i32"], VALUE["u64"], sized(READ_SOME, 100),
         sized(READ, 7), STRING_OUT_FILLED],
        frame(b"abc") + frame(b"") + struct.pack(">i", -2) + struct.pack(">Q", 1)
        + b"some bytes" + b"seven!!" + frame(b"a\0b")),
    "all_typed_values": (
        list(VALUE.values()) + list(OUT.values()),
        bytes(range(1, 31)) * 2),
    "string_across_first_step": (
        [STRING_OUT, STRING_VALUE],
        frame(b"x" * 65600) + frame(b"tail")),
    "truncated_length": ([STRING_OUT, STRING_VALUE], b"\0\0\0"),
    "truncated_characters": ([STRING_VALUE, STRING_OUT], frame(b"abcde")[:10]),
    "truncated_value": ([OUT["i64"], VALUE["i16"]], b"\1\2\3"),
    "length_2_pow_40_stalls": ([STRING_OUT], length(1 << 40) + b"0123456789"),
    "length_2_pow_62": ([STRING_VALUE, STRING_OUT], length(1 << 62) * 2 + b"abc"),
    "length_max_size_edge": (
        [STRING_OUT, STRING_VALUE, STRING_OUT_FILLED],
        length((1 << 62) - 1) + length((1 << 62) + 1) + length((1 << 63) - 1)),
    "length_2_pow_63": ([STRING_VALUE, OUT["u32"]], length(1 << 63) + b"\0\0\0\7"),
    "length_2_pow_63_out": ([STRING_OUT, STRING_OUT], length(1 << 63) + frame(b"next")),
    "length_2_pow_64_minus_1": (
        [STRING_VALUE, STRING_OUT_FILLED, sized(READ, 3)],
        length((1 << 64) - 1) * 2 + b"end"),
    "read_some_large": (
        [sized(READ_SOME, 65537), sized(READ_SOME, 200000), sized(READ, 65536)],
        bytes(range(256)) * 260),
    "empty_stream": ([STRING_OUT, sized(READ_SOME, 1), VALUE["u64"], STRING_VALUE], b""),
    "length_cut_short_0x40": ([STRING_VALUE, STRING_OUT], b"\x40"),
    "length_cut_short_00_01": ([STRING_VALUE], b"\x00\x01"),
}

# Seeds whose peer sends in chunks, so that values straddle receives.
CHUNKED = {
    "valid_frames_in_small_chunks": ("valid_frames", [1, 2, 3, 5, 7, 11, 13]),
    "typed_values_split_inside_each": ("all_typed_values", [3, 5, 7, 2, 9, 6]),
    "string_length_split": ("truncated_characters", [4]),
    "string_across_first_step_split": ("string_across_first_step", [5, 256, 256]),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    seeds = {name: (ops, [], peer) for name, (ops, peer) in SEEDS.items()}
    for name, (base, chunks) in CHUNKED.items():
        ops, peer = SEEDS[base]
        seeds[name] = (ops, chunks, peer)
    for name, (ops, chunks, peer) in seeds.items():
        head = [len(ops)] + ops + [len(chunks)] + [size - 1 for size in chunks]
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(head) + peer)


if __name__ == "__main__":
    main()
