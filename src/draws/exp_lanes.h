#ifndef KORVANE_DRAWS_EXP_LANES_H
#define KORVANE_DRAWS_EXP_LANES_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Four lanes where the processor has AVX2, chosen when the module runs: builds for any
// x86-64 keep working on processors without it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_EXP_AVX2 1
#include <immintrin.h>
#endif

// exp(x) for x <= 0 over arrays, four lanes at a time where the processor has AVX2, two
// where it has SSE2 (every x86-64 one). The library's exp is a call per value that compilers vectorise only under
// flags that also reorder sums; this one is a handful of multiplications and additions,
// the same in every lane and in the scalar tail, so a value gets the same result wherever
// it falls. With x = (64 m + k) ln 2 / 64 + r, m and k integers, 0 <= k < 64 and
// |r| <= ln 2 / 128: exp(x) = 2^m 2^(k/64) exp(r), 2^(k/64) from a table, exp(r) by its
// Taylor series to r^5 (remainder below 4e-17), 2^m put into the exponent bits. Arguments
// below -708 count as -708: exp(-708) is 3e-308, nothing beside the largest term of a
// log-sum-exp, which is 1. A NaN argument gives NaN.
namespace exp_lanes {

constexpr double sixty_four_over_ln2 = 92.33248261689366;
constexpr double step_hi = 0.010830424696905538;     // ln 2 / 64 to 32 significant bits
constexpr double step_lo = -6.563929801064195e-13;   // ln 2 / 64 - step_hi
constexpr double round_shift = 6755399441055744.0;   // 1.5 * 2^52: y + it rounds y
constexpr double lowest = -708.0;

inline const double* powers() {
  static const std::array<double, 64> table = [] {
    std::array<double, 64> t{};
    for (int k = 0; k < 64; ++k) t[k] = std::exp2(k / 64.0);
    return t;
  }();
  return table.data();
}

inline double taylor5(double r) {
  return 1.0 + r * (1.0 + r * (0.5 + r * (1.0 / 6.0 + r * (1.0 / 24.0 + r * (1.0 / 120.0)))));
}

inline double exp_nonpositive(double x, const double* table) {
  x = lowest > x ? lowest : x;
  const double t = x * sixty_four_over_ln2 + round_shift;
  const double n = t - round_shift;
  const double r = (x - n * step_hi) - n * step_lo;
  std::uint64_t tb;
  std::memcpy(&tb, &t, sizeof t);
  // the low bits of t hold 64 m + k in two's complement
  const double scaled = table[tb & 63] * taylor5(r);
  std::uint64_t bits;
  std::memcpy(&bits, &scaled, sizeof scaled);
  bits += (tb >> 6) << 52;
  double out;
  std::memcpy(&out, &bits, sizeof out);
  // + (x - x): 0, or NaN where the bits above made a number of a NaN
  return out + (x - x);
}

#if defined(__SSE2__)
inline __m128d taylor5(__m128d r) {
  __m128d p = _mm_set1_pd(1.0 / 120.0);
  p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(1.0 / 24.0));
  p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(1.0 / 6.0));
  p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(0.5));
  p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(1.0));
  return _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(1.0));
}

inline __m128d exp_nonpositive(__m128d x, const double* table) {
  // max(lowest, x) returns x when x is NaN, as the scalar form does
  x = _mm_max_pd(_mm_set1_pd(lowest), x);
  const __m128d shift = _mm_set1_pd(round_shift);
  const __m128d t = _mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(sixty_four_over_ln2)), shift);
  const __m128d n = _mm_sub_pd(t, shift);
  const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(n, _mm_set1_pd(step_hi))),
                               _mm_mul_pd(n, _mm_set1_pd(step_lo)));
  const __m128i tb = _mm_castpd_si128(t);
  const std::uint64_t k0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(tb)) & 63;
  const std::uint64_t k1 =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(tb, tb))) & 63;
  const __m128d scaled = _mm_mul_pd(_mm_set_pd(table[k1], table[k0]), taylor5(r));
  const __m128i scale = _mm_slli_epi64(_mm_srli_epi64(tb, 6), 52);
  const __m128d out = _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(scaled), scale));
  return _mm_add_pd(out, _mm_sub_pd(x, x));
}
#endif

#if defined(KORVANE_EXP_AVX2)
__attribute__((target("avx2"))) inline __m256d taylor5(__m256d r) {
  __m256d p = _mm256_set1_pd(1.0 / 120.0);
  p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(0.5));
  p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(1.0));
  return _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(1.0));
}

// The steps of the two-lane form, without fused multiply-adds (they round once where the
// other forms round twice).
__attribute__((target("avx2"))) inline __m256d exp_nonpositive(__m256d x,
                                                                const double* table) {
  x = _mm256_max_pd(_mm256_set1_pd(lowest), x);
  const __m256d shift = _mm256_set1_pd(round_shift);
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(sixty_four_over_ln2)), shift);
  const __m256d n = _mm256_sub_pd(t, shift);
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(n, _mm256_set1_pd(step_hi))),
                                  _mm256_mul_pd(n, _mm256_set1_pd(step_lo)));
  const __m256i tb = _mm256_castpd_si256(t);
  const __m256i k = _mm256_and_si256(tb, _mm256_set1_epi64x(63));
  const __m256d scaled = _mm256_mul_pd(_mm256_i64gather_pd(table, k, 8), taylor5(r));
  const __m256i scale = _mm256_slli_epi64(_mm256_srli_epi64(tb, 6), 52);
  const __m256d out = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(scaled), scale));
  return _mm256_add_pd(out, _mm256_sub_pd(x, x));
}

// The four-lane part of add_exp_and_square(); returns the number of values done.
__attribute__((target("avx2"))) inline std::size_t add_exp_and_square_avx2(
    const double* x, const double* top, const double* mean, double* sum, double* squares,
    std::size_t n, const double* table) {
  std::size_t a = 0;
  for (; a + 4 <= n; a += 4) {
    const __m256d xa = _mm256_loadu_pd(x + a);
    const __m256d e = exp_nonpositive(_mm256_sub_pd(xa, _mm256_loadu_pd(top + a)), table);
    _mm256_storeu_pd(sum + a, _mm256_add_pd(_mm256_loadu_pd(sum + a), e));
    const __m256d d = _mm256_sub_pd(xa, _mm256_loadu_pd(mean + a));
    _mm256_storeu_pd(squares + a,
                     _mm256_add_pd(_mm256_loadu_pd(squares + a), _mm256_mul_pd(d, d)));
  }
  return a;
}

inline bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// sum[a] += exp(x[a] - top[a]) and squares[a] += (x[a] - mean[a])^2 for a < n, with
// x[a] <= top[a]: one draw's share of the log-sum-exp and of the sum of squared deviations
// of n observations.
inline void add_exp_and_square(const double* x, const double* top, const double* mean,
                               double* sum, double* squares, std::size_t n) {
  const double* table = powers();
  std::size_t a = 0;
#if defined(KORVANE_EXP_AVX2)
  if (has_avx2()) a = add_exp_and_square_avx2(x, top, mean, sum, squares, n, table);
#endif
#if defined(__SSE2__)
  for (; a + 2 <= n; a += 2) {
    const __m128d xa = _mm_loadu_pd(x + a);
    const __m128d e = exp_nonpositive(_mm_sub_pd(xa, _mm_loadu_pd(top + a)), table);
    _mm_storeu_pd(sum + a, _mm_add_pd(_mm_loadu_pd(sum + a), e));
    const __m128d d = _mm_sub_pd(xa, _mm_loadu_pd(mean + a));
    _mm_storeu_pd(squares + a, _mm_add_pd(_mm_loadu_pd(squares + a), _mm_mul_pd(d, d)));
  }
#endif
  for (; a < n; ++a) {
    sum[a] += exp_nonpositive(x[a] - top[a], table);
    const double d = x[a] - mean[a];
    squares[a] += d * d;
  }
}

}  // namespace exp_lanes

#endif
