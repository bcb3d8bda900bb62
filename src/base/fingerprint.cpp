/*
 * Computes SHA-256 digests as hexadecimal text. sha256_hex picks a compression function, runs it
 * over the whole 64-byte blocks straight from the input, then over one or two padded tail blocks,
 * and prints the eight state words. Both compression functions take and leave the state in the
 * same plain word order, which makes them interchangeable and lets the state carry over from one
 * call to the next.
 */
#include "base/fingerprint.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PALVORIN_SHA_X86 1
#endif

namespace palvorin::driver {
namespace {

// The bit length must fit the 64-bit length field: (2^61 - 1) * 8 = 2^64 - 8.
constexpr std::uint64_t kMaxInputBytes = (std::uint64_t{1} << 61) - 1;
constexpr const char* kInputTooLarge = "SHA-256 input is too large";

// The alignment is needed by compress_hardware, whose _mm_load_si128 faults on an address that is
// not a multiple of 16.
alignas(16) constexpr std::uint32_t sha_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie within 1 to 31; 0 would shift by the full 32 bits, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so neither the alignment of p nor the byte order of the machine
// matters.
inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void compress_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
    std::uint32_t w[64];
    while (blocks--) {
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
        // The unsigned sums wrap modulo 2^32, as the algorithm requires.
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + S1 + ch + sha_constants[t] + w[t];
            const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = S0 + maj;
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour is overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
}

#ifdef PALVORIN_SHA_X86
// The same compression with the processor's SHA extensions: four rounds per
// pair of sha256rnds2 steps, message schedule with sha256msg1/msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_hardware(std::uint32_t state[8],
                                                                    const unsigned char* data,
                                                                    std::size_t blocks) {
    // Reverses the bytes within each 32-bit lane, since the message words are big-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // The round instruction wants the state as the groups ABEF and CDGH, high lane first. The
    // shuffles give CDAB and EFGH, from which the align and the blend pick the two groups.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    while (blocks--) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        // A ring of the last 16 schedule words, four to a vector; w[i % 4] is the oldest group and
        // is replaced once used.
        __m128i w[4];
        for (int i = 0; i < 16; ++i) {
            __m128i words;
            if (i < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                         byte_swap);
            } else {
                const __m128i part = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
                // Picks the words seven places back: for i = 4, which makes words 16 to 19, these
                // are words 9 to 12.
                const __m128i mid = _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4);
                words = _mm_sha256msg2_epu32(_mm_add_epi32(part, mid), w[(i + 3) % 4]);
            }
            w[i % 4] = words;
            __m128i msg = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(&sha_constants[4 * i])));
            // Each step does two rounds with the low two words of msg, so the shuffle below brings
            // the high two down. Two rounds turn the old ABEF into the new CDGH, so the registers
            // swap roles and are back in place after the second step.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
        data += 64;
    }

    // Undoes the regrouping, so that state again holds a to h in order.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// Asks for each instruction set named in the target attribute of compress_hardware, which would
// hit an illegal instruction without them. An unsupported CPUID leaf counts as no.
bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1u;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1u;
    const bool sse41 = (c >> 19) & 1u;
    return sha && ssse3 && sse41;
}
#endif

using CompressFn = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

CompressFn pick_compress(bool use_hardware) {
#ifdef PALVORIN_SHA_X86
    // Queried once, on the first call; later calls reuse the answer.
    static const bool hardware = cpu_has_sha();
    if (use_hardware && hardware) return compress_hardware;
#else
    (void)use_hardware;
#endif
    return compress_portable;
}

}  // namespace

namespace detail {

std::string sha256_hex(std::string_view bytes, bool use_hardware) {
    if (static_cast<std::uint64_t>(bytes.size()) > kMaxInputBytes) throw std::length_error(kInputTooLarge);
    const CompressFn compress = pick_compress(use_hardware);

    std::uint32_t state[8];
    std::memcpy(state, kInitialHash, sizeof state);

    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t full_blocks = bytes.size() / 64;
    if (full_blocks > 0) compress(state, data, full_blocks);

    // The tail, the 0x80 marker and the big-endian bit length fill one or two
    // final blocks assembled here; the input itself is never copied.
    unsigned char tail[128] = {};
    const std::size_t rest = bytes.size() % 64;
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (rest > 0) std::memcpy(tail, data + full_blocks * 64, rest);
    tail[rest] = 0x80;
    // The marker and the length take 9 bytes: a rest of 55 fills one block exactly, 56 needs a
    // second.
    const std::size_t tail_blocks = rest + 9 <= 64 ? 1 : 2;
    const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (std::size_t i = 0; i < 8; ++i) {
        // Written from the last byte backwards: 3 input bytes are 24 bits, so the final byte is
        // 0x18.
        tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
    }
    compress(state, tail, tail_blocks);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t nibble = 0; nibble < 8; ++nibble) {
            // The highest nibble comes first: the shift runs from 28 down to 0.
            out[i * 8 + nibble] = kHex[(state[i] >> (28 - 4 * nibble)) & 0xF];
        }
    }
    return out;
}

}  // namespace detail

std::string fingerprint_job(std::string_view bytes) { return detail::sha256_hex(bytes, true); }

}  // namespace palvorin::driver
