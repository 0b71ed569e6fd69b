#!/usr/bin/env python3
"""Writes ingestion_reference_data.inc: the chunk hashes of the huge dummy
file and the Xor32 cut marks of the 100 MiB detector stream, computed
independently of the C++ code from the rules they follow:

- the generator: Knuth's MMIX LCG, a value below a bound is
  floor(double(state) * bound * 2^-64) % bound;
- the dummy files: one generator seeded with the file's seed, every byte
  drawn with bound 256, 1024 bytes at a time;
- the detector: the rolling value is (value << 1) ^ byte in 32 bits, reset
  at every cut and fed the 32 bytes before the minimal size untested; a
  byte whose value v has |int32(v - 0x7fffffff)| < int32(0xffffffff / avg)
  starts the next chunk; a chunk is cut at the maximal size at the latest;
- the stored object: the zlib stream (default level) of the chunk, named by
  its SHA-1 digest.

Before writing, it checks every value that the reference tables quote.
Run from this directory (takes a few minutes):
  ./make_ingestion_reference.py > ingestion_reference_data.inc
"""

import hashlib
import sys
import zlib

A = 0x5851F42D4C957F2D
C = 0x14057B7EF767814F
M64 = (1 << 64) - 1
TWO_POW_MINUS_56 = 2.0 ** -56  # bound 256 times 2^-64, both exact


def prng_bytes(seed, n):
    out = bytearray(n)
    s = seed
    for i in range(n):
        s = (A * s + C) & M64
        out[i] = int(float(s) * TWO_POW_MINUS_56) & 0xff
    return bytes(out)


def to_int32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v


def xor32_cut_marks(data, minimal, average, maximal):
    threshold = to_int32(0xFFFFFFFF // average) if average else 0
    n = len(data)
    marks = []
    last = 0
    while True:
        pos_min = last + minimal
        if pos_min >= n:
            break
        x = 0
        for k in range(pos_min - 32, pos_min):
            x = ((x << 1) ^ data[k]) & 0xFFFFFFFF
        end = min(last + maximal, n)
        cut = None
        for i in range(pos_min, end):
            x = ((x << 1) ^ data[i]) & 0xFFFFFFFF
            diff = to_int32(x - 0x7fffffff)
            magnitude = to_int32(-diff) if diff < 0 else diff
            if magnitude < threshold:
                cut = i
                break
        if cut is None:
            if last + maximal > n:
                break
            cut = last + maximal
        marks.append(cut)
        last = cut
    return marks


def object_hash(data):
    return hashlib.sha1(zlib.compress(data)).hexdigest()


def chunk_hashes(data, minimal, average, maximal):
    marks = [m for m in xor32_cut_marks(data, minimal, average, maximal)
             if m < len(data)]
    bounds = [0] + marks + [len(data)]
    return [object_hash(data[bounds[i]:bounds[i + 1]])
            for i in range(len(bounds) - 1)]


def check(what, got, expected):
    if got != expected:
        sys.stderr.write('mismatch in %s: %r != %r\n' % (what, got, expected))
        sys.exit(1)


def main():
    kib = 1024
    sizes = (512000, 1024000, 2048000)

    check('empty bulk', object_hash(b''),
          'e8ec3d88b62ebf526e4e5a4ff6162a3aa48a6b78')
    small = prng_bytes(314, 50 * kib)
    check('small bulk', object_hash(small),
          '7935fe23e1f9959b176999d63f6b8ccacc7c6eff')
    check('small zero bulk', object_hash(bytes(50 * kib)),
          'b05b2dd3d5336b9ef1e4ce01b70bc40a9b676754')
    big = prng_bytes(1337, 4096 * kib)
    check('big bulk', object_hash(big),
          '32f526af5fb573ee70925b108310447529d9b9eb')
    check('big chunks', chunk_hashes(big, *sizes), [
        'b1ed4a3c29df719de4e29d8afe0e16f968226a8e',
        'fdc1bc2795cac33e9ff61f0c1c5f1815498362f6',
        'b928e5935b6a35278a81f9f859b13d3e83d88052',
        'bbd189584d78de0ad603ef5a7de3f770ab0bf3f8',
        'c8b7e7c3595244afe1cd946e4fd90ecbea34967f'])
    big_zero = bytes(4096 * kib)
    check('big zero bulk', object_hash(big_zero),
          '7bda09b8a07d28b293ff67a32b763d8c86d78a5c')
    check('big zero chunks', chunk_hashes(big_zero, *sizes), [
        '9a3cc4a3dd5f68bbd3a959359f213fda59b8c319',
        '9a3cc4a3dd5f68bbd3a959359f213fda59b8c319',
        'e5cb4b67a2f23f95ac6b55f2a9a265520abdcf77'])
    huge_zero = bytes(102400 * kib)
    check('huge zero bulk', object_hash(huge_zero),
          'e80663bfedae90ad6a7b841ac915cb29223f8256')
    huge_zero_chunks = chunk_hashes(huge_zero, *sizes)
    check('huge zero chunks', sorted(set(huge_zero_chunks)), sorted([
        '9a3cc4a3dd5f68bbd3a959359f213fda59b8c319',
        'f62536cf1fa2b38fcaf2d181a6d595feca0cd100']))
    check('huge zero chunk count', len(huge_zero_chunks), 52)

    huge = prng_bytes(1, 102400 * kib)
    check('huge bulk', object_hash(huge),
          '40a3de440ed2684253ca119cde8884144e7aaa1c')
    huge_chunks = chunk_hashes(huge, *sizes)
    check('huge chunk count', len(huge_chunks), 108)
    check('huge chunks head', huge_chunks[:3], [
        '5f59af1e046b05e512102c598a644feaafb7a103',
        'd898735fc27d1e5d081f0b6ad3cf0f7d71978304',
        'e1c43da8ce10d6039c86755d30036625342ddbac'])
    check('huge chunks tail', huge_chunks[-3:], [
        '4d0a49e9d41a974003e756bee9529858703f78b5',
        '7efc06549b4b427a712c4d92d6038840358cf098',
        '39edd8ce508240e59a82b206c18a724483349d62'])

    stream = prng_bytes(42, 104857600)
    marks = xor32_cut_marks(stream, *sizes)
    check('cut mark count', len(marks), 104)
    check('cut marks head', marks[:5],
          [742752, 2790752, 3521796, 4188893, 4940543])
    check('cut marks tail', marks[-4:],
          [99707336, 101755336, 103405168, 104269441])
    forced = [i + 1 for i in range(len(marks))
              if marks[i] - (marks[i - 1] if i else 0) == sizes[2]]
    check('forced cuts', forced, [2, 74, 102])
    check('stream tail', len(stream) - marks[-1], 588159)

    rolling_bytes = [5, 255, 0, 32, 27, 11, 87, 128, 127, 224, 63, 11, 1, 103,
                     73, 22, 235, 17, 3, 90, 210, 163, 12, 79, 53, 2, 100,
                     193, 64, 242, 14, 111, 83, 253, 207, 172, 62, 190, 114,
                     39, 6, 175, 93, 238, 184, 84, 29, 200]
    rolling = []
    x = 0
    for b in rolling_bytes:
        x = ((x << 1) ^ b) & 0xFFFFFFFF
        rolling.append(x)
    check('rolling rows', [rolling[0], rolling[1], rolling[2], rolling[25],
                           rolling[26], rolling[47]],
          [5, 245, 490, 4268671300, 4242375404, 1345127138])

    out = sys.stdout
    out.write('// Generated by make_ingestion_reference.py; do not edit.\n\n')
    out.write('// Chunk objects of the huge dummy file, in file order.\n')
    out.write('static const char *const kHugeFileChunkHashes[] = {\n')
    for h in huge_chunks:
        out.write('    "%s",\n' % h)
    out.write('};\n\n')
    out.write('// Xor32 cut marks (512000 / 1024000 / 2048000) of the first\n'
              '// 104857600 bytes of the generator seeded with 42.\n')
    out.write('static const uint64_t kXor32CutMarks[] = {\n')
    for m in marks:
        out.write('    %dULL,\n' % m)
    out.write('};\n\n')
    out.write('// The rolling value after each byte, from 0.\n')
    out.write('static const struct { unsigned char byte; uint32_t value; }\n'
              '    kXor32Rolling[] = {\n')
    for b, v in zip(rolling_bytes, rolling):
        out.write('        {%d, %uU},\n' % (b, v))
    out.write('};\n')


if __name__ == '__main__':
    main()
