/*
 * Computes the SHA-1 digest of a buffer in one call. Two block functions update the same five-word
 * state. One is portable and unrolls all 80 rounds through templates; on x86 the other uses the
 * SHA instructions, four rounds per step. fastestBlockFunction checks the CPU once and returns one
 * of them. compute feeds it the whole 64-byte blocks straight from the buffer, then one or two
 * padded tail blocks, and copies the state out as the digest.
 */
#include "utils/Sha1.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VEXA_SHA1_X86 1
#endif

namespace vexa {
namespace sha1 {

namespace {

// The standard SHA-1 starting state, copied afresh by compute for each digest.
const uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

inline uint32_t rotateLeft(uint32_t value, int bits) {
    // bits must be 1 to 31, and every caller here uses 1, 5 or 30; a shift by 32 would be
    // undefined.
    return (value << bits) | (value >> (32 - bits));
}

inline uint32_t loadBigEndian(const unsigned char* bytes) {
    uint32_t word;
    // memcpy reads the word at any alignment; the swap on little-endian hosts gives SHA-1's
    // big-endian word order.
    std::memcpy(&word, bytes, sizeof(word));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    return word;
}

// The message words live in a ring of 16: word i >= 16 replaces word i - 16.
template <int I>
__attribute__((always_inline)) inline uint32_t messageWord(uint32_t (&w)[16]) {
    if constexpr (I >= 16) {
        // Ring indices: (I+13)&15 is word I-3, (I+8)&15 word I-8, (I+2)&15 word I-14 and I&15 word
        // I-16. For I = 16 that is w[13], w[8], w[2] and w[0], and the result overwrites w[0].
        w[I & 15] = rotateLeft(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
    }
    return w[I & 15];
}

// Round I with the five working words rotated in place of moving them: round I
// sees a..e at s[(5 - I) mod 5] onwards.
template <int I>
__attribute__((always_inline)) inline void sha1Round(uint32_t (&s)[5], uint32_t (&w)[16]) {
    // For I = 0, a..e are s[0]..s[4]. For I = 1, a is s[4], the e just updated, and c is s[1], the
    // b just rotated: the same shift of words SHA-1 makes each round.
    const uint32_t a = s[(5 - I % 5) % 5];
    uint32_t& b = s[(6 - I % 5) % 5];
    const uint32_t c = s[(7 - I % 5) % 5];
    const uint32_t d = s[(8 - I % 5) % 5];
    uint32_t& e = s[(9 - I % 5) % 5];
    uint32_t f;
    uint32_t k;
    if constexpr (I < 20) {
        // The choose function, with the same bits as (b & c) | (~b & d) but one operation fewer.
        f = d ^ (b & (c ^ d));
        k = 0x5A827999u;
    } else if constexpr (I < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
    } else if constexpr (I < 60) {
        // The majority function, with the same result as (b & c) | (b & d) | (c & d).
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDCu;
    } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
    }
    e += rotateLeft(a, 5) + f + k + messageWord<I>(w);
    b = rotateLeft(b, 30);
}

// The comma fold runs rounds 0 to 79 in order, each its own instantiation with its slot indices
// fixed at compile time.
template <int... I>
__attribute__((always_inline)) inline void allRounds(uint32_t (&s)[5], uint32_t (&w)[16],
                                                     std::integer_sequence<int, I...>) {
    (sha1Round<I>(s, w), ...);
}

#ifdef VEXA_SHA1_X86

#define VEXA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Rounds 4G..4G+3. The message schedule runs three groups ahead: group G
// finishes the words of G+1 (msg2), adds to those of G+2 (xor) and starts
// those of G+3 (msg1).
template <int G>
VEXA_SHA_TARGET __attribute__((always_inline)) inline void shaGroup(__m128i& abcd, __m128i (&e)[2], __m128i (&msg)[4],
                                                                    const unsigned char* data) {
    if constexpr (G < 4) {
        // Puts the loaded bytes into SHA-1's big-endian word order; only groups 0 to 3 load, one
        // 16-byte quarter of the block each.
        const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
        msg[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), byteSwap);
    }
    if constexpr (G == 0) {
        // No rounds have run yet, so E is the saved E plus the first words; later groups derive E
        // with sha1nexte from the A..D kept one group before.
        e[0] = _mm_add_epi32(e[0], msg[0]);
    } else {
        e[G % 2] = _mm_sha1nexte_epu32(e[G % 2], msg[G % 4]);
    }
    // The current A..D is kept in the other slot, and the next group's sha1nexte derives its E
    // from it.
    e[(G + 1) % 2] = abcd;
    // G / 5 picks the round function and constant: groups 0-4 get 0, 5-9 get 1, 10-14 get 2, 15-19
    // get 3, twenty rounds each.
    abcd = _mm_sha1rnds4_epu32(abcd, e[G % 2], G / 5);
    if constexpr (G >= 3 && G + 1 <= 19) {
        msg[(G + 1) % 4] = _mm_sha1msg2_epu32(msg[(G + 1) % 4], msg[G % 4]);
    }
    if constexpr (G >= 2 && G + 2 <= 19) {
        msg[(G + 2) % 4] = _mm_xor_si128(msg[(G + 2) % 4], msg[G % 4]);
    }
    if constexpr (G >= 1 && G + 3 <= 19) {
        msg[(G + 3) % 4] = _mm_sha1msg1_epu32(msg[(G + 3) % 4], msg[G % 4]);
    }
}

template <int... G>
VEXA_SHA_TARGET __attribute__((always_inline)) inline void shaAllGroups(__m128i& abcd, __m128i (&e)[2],
                                                                        __m128i (&msg)[4], const unsigned char* data,
                                                                        std::integer_sequence<int, G...>) {
    (shaGroup<G>(abcd, e, msg, data), ...);
}

#endif  // VEXA_SHA1_X86

}  // namespace

void processBlocksPortable(uint32_t state[5], const unsigned char* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = loadBigEndian(data + 4 * i);
        }
        uint32_t s[5] = {state[0], state[1], state[2], state[3], state[4]};
        allRounds(s, w, std::make_integer_sequence<int, 80>());
        // 80 rounds rotate the five slots sixteen full turns, so a..e are back at s[0]..s[4] and
        // add to state slot by slot.
        for (int i = 0; i < 5; ++i) {
            state[i] += s[i];
        }
    }
}

#ifdef VEXA_SHA1_X86

VEXA_SHA_TARGET void processBlocksShaExtensions(uint32_t state[5], const unsigned char* data, size_t blocks) {
    // The instructions keep A..D in one register, A in the top lane, and E in
    // the top lane of another.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e0;
        __m128i e[2] = {e0, e0};
        __m128i msg[4];
        shaAllGroups(abcd, e, msg, data, std::make_integer_sequence<int, 20>());
        // After group 19, e[0] holds the A..D from before the last group; sha1nexte turns it into
        // the final E and adds the E from before this block.
        e0 = _mm_sha1nexte_epu32(e[0], eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    // The lanes are reversed back so A returns to state[0]; E comes from the top lane of e0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool hasShaExtensions() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // __get_cpuid returns 0 when the CPU lacks the leaf. Leaf 1 ECX carries SSSE3 and SSE4.1, and
    // leaf 7 subleaf 0 EBX carries SHA.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

#else

// Off x86 the name still exists and runs the portable code, so callers compile the same
// everywhere.
void processBlocksShaExtensions(uint32_t state[5], const unsigned char* data, size_t blocks) {
    processBlocksPortable(state, data, blocks);
}

bool hasShaExtensions() {
    return false;
}

#endif  // VEXA_SHA1_X86

BlockFunction fastestBlockFunction() {
    // A function-local static: the CPU is checked on the first call only, and every later call
    // shares that choice.
    static const BlockFunction chosen = hasShaExtensions() ? processBlocksShaExtensions : processBlocksPortable;
    return chosen;
}

void compute(BlockFunction blocks, const void* data, size_t length, uint32_t digest[5]) {
    uint32_t state[5];
    std::memcpy(state, kInitialState, sizeof(state));
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const size_t whole = length / 64;
    if (whole > 0) {
        // Whole blocks are read straight from the caller's buffer, without a copy.
        blocks(state, bytes, whole);
    }
    // The rest, the 0x80 marker and the length in bits fill one block, or two
    // when fewer than 9 bytes are left after the rest.
    unsigned char tail[128] = {};
    const size_t rest = length % 64;
    if (rest > 0) {
        std::memcpy(tail, bytes + whole * 64, rest);
    }
    tail[rest] = 0x80;
    // For length 55, the marker goes at byte 55 and the length at bytes 56 to 63 of one block. For
    // length 60, the marker takes byte 60 and the length moves to bytes 120 to 127 of a second
    // block.
    const size_t tailBlocks = rest < 56 ? 1 : 2;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (size_t i = 0; i < 8; ++i) {
        // The bit count goes most significant byte first into the last eight bytes; for length 3,
        // bits is 24 and only the final byte is nonzero.
        tail[tailBlocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    blocks(state, tail, tailBlocks);
    std::memcpy(digest, state, sizeof(state));
}

}  // namespace sha1
}  // namespace vexa

#undef VEXA_SHA1_X86
#undef VEXA_SHA_TARGET
