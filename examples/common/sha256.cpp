#include "sha256.h"

#include <cstring>

namespace quadcam::examples {
namespace {

// Unsigned 128-bit numbers as four 32-bit limbs, least significant first:
// just enough arithmetic for the roots below, on targets without __int128 too.
struct Wide {
    uint32_t limbs[4] = {};
};

// value * 2^(32 * limbShift)
constexpr Wide wide(uint64_t value, size_t limbShift = 0) {
    Wide w;
    w.limbs[limbShift] = static_cast<uint32_t>(value);
    if (limbShift + 1 < 4) w.limbs[limbShift + 1] = static_cast<uint32_t>(value >> 32);
    return w;
}

// a * b modulo 2^128 (schoolbook; each step fits in 64 bits).
constexpr Wide multiply(const Wide& a, const Wide& b) {
    Wide product;
    for (size_t i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; i + j < 4; ++j) {
            uint64_t sum = uint64_t{product.limbs[i + j]} + uint64_t{a.limbs[i]} * b.limbs[j] + carry;
            product.limbs[i + j] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
    }
    return product;
}

constexpr bool not_above(const Wide& a, const Wide& b) {
    for (size_t i = 4; i-- > 0;) {
        if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i];
    }
    return true;
}

// Largest x with x^root <= value, by bisection (root 2 or 3; value < 2^106).
constexpr uint64_t integer_root(const Wide& value, int root) {
    uint64_t low = 0, high = uint64_t{1} << 36;
    while (low < high) {
        uint64_t middle = low + (high - low + 1) / 2;
        Wide power = wide(middle);
        for (int i = 1; i < root; ++i) power = multiply(power, wide(middle));
        if (not_above(power, value)) low = middle;
        else high = middle - 1;
    }
    return low;
}

constexpr std::array<uint32_t, 64> first_primes() {
    std::array<uint32_t, 64> primes{};
    uint32_t candidate = 2;
    for (size_t found = 0; found < primes.size(); ++candidate) {
        bool prime = true;
        for (uint32_t d = 2; d * d <= candidate; ++d) prime = prime && candidate % d != 0;
        if (prime) primes[found++] = candidate;
    }
    return primes;
}

// The constants are the first 32 bits of the fractional parts of square and
// cube roots of the first primes; computed exactly in integers rather than
// typed in, so that no digit can be wrong.
constexpr std::array<uint32_t, 64> kRoundConstants = [] {
    std::array<uint32_t, 64> k{};
    auto primes = first_primes();
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint32_t>(integer_root(wide(primes[i], 3), 3));
    }
    return k;
}();

constexpr std::array<uint32_t, 8> kInitialState = [] {
    std::array<uint32_t, 8> h{};
    auto primes = first_primes();
    for (size_t i = 0; i < h.size(); ++i) {
        h[i] = static_cast<uint32_t>(integer_root(wide(primes[i], 2), 2));
    }
    return h;
}();

static_assert(kInitialState[0] == 0x6a09e667u && kRoundConstants[0] == 0x428a2f98u &&
              kRoundConstants[63] == 0xc67178f2u);

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t load_big_endian(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::compress(const uint8_t* block) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_big_endian(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, h] = state_;
    for (int t = 0; t < 64; ++t) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[t] +
                      w[t];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const uint32_t worked[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state_[i] += worked[i];
}

void Sha256::update(const void* data, size_t length) {
    auto* bytes = static_cast<const uint8_t*>(data);
    messageBytes_ += length;
    while (length > 0) {
        size_t take = std::min(length, block_.size() - blockUsed_);
        std::memcpy(block_.data() + blockUsed_, bytes, take);
        blockUsed_ += take;
        bytes += take;
        length -= take;
        if (blockUsed_ == block_.size()) {
            compress(block_.data());
            blockUsed_ = 0;
        }
    }
}

std::array<uint8_t, 32> Sha256::finish() {
    // Padding: a 1 bit, zeros up to 56 bytes into a block, the bit length.
    uint64_t bitLength = messageBytes_ * 8;
    const uint8_t one = 0x80;
    update(&one, 1);
    const uint8_t zero = 0;
    while (blockUsed_ != 56) update(&zero, 1);
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitLength >> (56 - 8 * i));
    update(lengthBytes, sizeof lengthBytes);

    std::array<uint8_t, 32> digest{};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
    }
    return digest;
}

std::string Sha256::finishHex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : finish()) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

}  // namespace quadcam::examples
