#include "scores/secular_step.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr int max_root_iterations = 80;

// Value and derivative of the two pole groups of f at origin + tau: psi sums the poles at
// or left of `left` (all negative terms there), phi the rest.
struct SecularParts {
  double psi = 0.0;
  double dpsi = 0.0;
  double phi = 0.0;
  double dphi = 0.0;
};

// Two doubles processed together (GCC and Clang vector extension): the divisions of the
// root finder and of the vectors are most of the solver's time, and paired ones cost about
// as much as one. Each lane does exactly the arithmetic of the scalar code.
typedef double pair_t __attribute__((vector_size(16)));

inline pair_t load_pair(const double* p) {
  pair_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Sums over j in [begin, end) of u2_j / (dk_j - origin - tau) and of its square over u2_j,
// even and odd j in separate partial sums.
void pole_sums(const double* dk, const double* u2, arma::uword begin, arma::uword end,
               double origin, double tau, double& sum, double& dsum) {
  pair_t s = {0.0, 0.0};
  pair_t ds = {0.0, 0.0};
  const pair_t shift = {origin, origin};
  const pair_t t = {tau, tau};
  const pair_t one = {1.0, 1.0};
  arma::uword j = begin;
  for (; j + 1 < end; j += 2) {
    const pair_t inv = one / ((load_pair(dk + j) - shift) - t);
    const pair_t term = load_pair(u2 + j) * inv;
    s += term;
    ds += term * inv;
  }
  double s0 = s[0];
  double d0 = ds[0];
  if (j < end) {
    const double inv = 1.0 / ((dk[j] - origin) - tau);
    const double term = u2[j] * inv;
    s0 += term;
    d0 += term * inv;
  }
  sum = s0 + s[1];
  dsum = d0 + ds[1];
}

SecularParts secular_parts(const double* dk, const double* u2, arma::uword n, arma::uword left,
                           double origin, double tau) {
  SecularParts p;
  pole_sums(dk, u2, 0, left + 1, origin, tau, p.psi, p.dpsi);
  pole_sums(dk, u2, left + 1, n, origin, tau, p.phi, p.dphi);
  return p;
}

// Root in (a, b), a < b and one of them 0, of C + s1 / (a - x) + s2 / (b - x): the two-pole
// model of f. Both forms of the quadratic's root are used where each is free of cancellation.
double two_pole_root(double c, double s1, double s2, double a, double b) {
  const double bq = c * (a + b) + s1 + s2;
  const double a0 = s1 * b + s2 * a;
  const double disc = std::sqrt(std::max(bq * bq - 4.0 * c * a0, 0.0));
  return bq > 0.0 ? 2.0 * a0 / (bq + disc) : (bq - disc) / (2.0 * c);
}

}  // namespace

bool SecularStep::solve(const arma::vec& d, const arma::vec& u) {
  m_ = d.n_elem;
  if (m_ < 2 || u.n_elem != m_ || !d.is_finite() || !u.is_finite()) return false;
  order_ = arma::stable_sort_index(d);
  arma::vec ds(m_);
  arma::vec us(m_);
  for (arma::uword p = 0; p < m_; ++p) {
    ds(p) = d(order_(p));
    us(p) = u(order_(p));
  }
  const double norm = arma::norm(us);
  if (!(norm > 0.0)) return false;
  us /= norm;
  deflate(ds, us);
  if (kept_.empty()) return false;
  const arma::uword n = kept_.size();
  arma::vec dk(n);
  arma::vec uk(n);
  for (arma::uword k = 0; k < n; ++k) {
    dk(k) = ds(kept_[k]);
    uk(k) = us(kept_[k]);
  }
  if (!find_roots(dk, arma::square(uk))) return false;
  if (!form_vectors(dk, uk)) return false;
  order_output(ds);
  work_.set_size(m_);
  work_k_.set_size(n);
  return true;
}

// Sorted positions, left to right: a negligible component is dropped; a value too close to
// the previous kept one is merged into it by a rotation that moves all of u's weight on the
// pair to the right member.
void SecularStep::deflate(arma::vec& ds, arma::vec& us) {
  rotations_.clear();
  kept_.clear();
  deflated_.clear();
  const double tol_u = 8.0 * eps;
  const double tol_d = 8.0 * eps * arma::abs(ds).max();
  bool have = false;
  arma::uword cand = 0;
  for (arma::uword p = 0; p < m_; ++p) {
    if (std::fabs(us(p)) <= tol_u) {
      us(p) = 0.0;
      deflated_.push_back(p);
      continue;
    }
    if (!have) {
      cand = p;
      have = true;
      continue;
    }
    const double rho = std::hypot(us(cand), us(p));
    const double c = us(p) / rho;
    const double s = us(cand) / rho;
    if (std::fabs((ds(p) - ds(cand)) * c * s) <= tol_d) {
      rotations_.push_back({cand, p, c, s});
      us(cand) = 0.0;
      us(p) = rho;
      deflated_.push_back(cand);
    } else {
      kept_.push_back(cand);
    }
    cand = p;
  }
  if (have) kept_.push_back(cand);
}

bool SecularStep::find_roots(const arma::vec& dk, const arma::vec& u2) {
  const arma::uword n = dk.n_elem;
  origin_.set_size(n > 0 ? n - 1 : 0);
  tau_.set_size(n > 0 ? n - 1 : 0);
  const double* pd = dk.memptr();
  const double* pu = u2.memptr();
  for (arma::uword i = 0; i + 1 < n; ++i) {
    const double gap = pd[i + 1] - pd[i];
    const SecularParts mid = secular_parts(pd, pu, n, i, pd[i], 0.5 * gap);
    // The root lies in the half where f changes sign; measure it from that half's pole.
    const bool from_left = mid.psi + mid.phi >= 0.0;
    const arma::uword o = from_left ? i : i + 1;
    const double origin = pd[o];
    const double a = pd[i] - origin;
    const double b = pd[i + 1] - origin;
    double lo = from_left ? 0.0 : -0.5 * gap;
    double hi = from_left ? 0.5 * gap : 0.0;
    double tau = from_left ? hi : lo;
    bool done = false;
    for (int it = 0; it < max_root_iterations && !done; ++it) {
      // The first iterate is the midpoint, already evaluated from the left pole.
      const SecularParts p = it == 0 ? mid : secular_parts(pd, pu, n, i, origin, tau);
      const double f = p.psi + p.phi;
      if (!std::isfinite(f)) return false;
      if (std::fabs(f) <= 8.0 * eps * (p.phi - p.psi)) break;
      if (f > 0.0) {
        hi = tau;
      } else {
        lo = tau;
      }
      const double dl = a - tau;
      const double dr = b - tau;
      const double s1 = p.dpsi * dl * dl;
      const double s2 = p.dphi * dr * dr;
      const double c = (p.psi - p.dpsi * dl) + (p.phi - p.dphi * dr);
      double next = two_pole_root(c, s1, s2, a, b);
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      // The interpolation converges at least quadratically: after a step below 1e-9 of
      // the distance from the pole, the next one would be below rounding.
      done = std::fabs(next - tau) <= 1e-9 * std::fabs(next) ||
             hi - lo <= 2.0 * eps * std::max(std::fabs(lo), std::fabs(hi));
      tau = next;
      if (it + 1 == max_root_iterations && !done) return false;
    }
    origin_(i) = o;
    tau_(i) = tau;
  }
  return true;
}

// Loewner's formula pairs each root with a pole so that every ratio is positive and of
// moderate size; the recomputed u keeps the sign of the given one. Numerators and
// denominators, scaled by 1 / max|d| into [8 eps, 2] after deflation, are multiplied in
// runs of eight before one division, which stays far from over- and underflow.
bool SecularStep::form_vectors(const arma::vec& dk, const arma::vec& uk) {
  const arma::uword n = dk.n_elem;
  const arma::uword n_roots = n - 1;
  const double* pd = dk.memptr();
  const double inv_scale = 1.0 / std::max(std::fabs(pd[0]), std::fabs(pd[n - 1]));
  // Root i sits at pole_i + tau_i.
  arma::vec pole(n_roots);
  for (arma::uword i = 0; i < n_roots; ++i) pole[i] = pd[origin_[i]];
  const double* pp = pole.memptr();
  const double* pt = tau_.memptr();
  arma::vec uhat(n);
  double* uh = uhat.memptr();
  for (arma::uword k = 0; k < n; ++k) {
    double prod = 1.0;
    double num = 1.0;
    double den = 1.0;
    const double dkk = pd[k];
    for (arma::uword i = 0; i < n_roots; ++i) {
      num *= ((pp[i] - dkk) + pt[i]) * inv_scale;
      den *= ((i < k ? pd[i] : pd[i + 1]) - dkk) * inv_scale;
      if ((i & 7) == 7) {
        prod *= num / den;
        num = 1.0;
        den = 1.0;
      }
    }
    prod *= num / den;
    uh[k] = std::copysign(std::sqrt(std::max(prod, 0.0)), uk[k]);
  }
  vectors_.set_size(n, n_roots);
  const pair_t one = {1.0, 1.0};
  for (arma::uword i = 0; i < n_roots; ++i) {
    double* col = vectors_.colptr(i);
    const pair_t shift = {pp[i], pp[i]};
    const pair_t t = {pt[i], pt[i]};
    pair_t ss = {0.0, 0.0};
    arma::uword k = 0;
    for (; k + 1 < n; k += 2) {
      const pair_t v = load_pair(uh + k) * (one / ((load_pair(pd + k) - shift) - t));
      std::memcpy(col + k, &v, sizeof v);
      ss += v * v;
    }
    double ss0 = ss[0];
    if (k < n) {
      col[k] = uh[k] * (1.0 / ((pd[k] - pp[i]) - pt[i]));
      ss0 += col[k] * col[k];
    }
    const double inv = 1.0 / std::sqrt(ss0 + ss[1]);
    if (!(inv > 0.0) || !std::isfinite(inv)) return false;
    for (arma::uword j = 0; j < n; ++j) col[j] *= inv;
  }
  return true;
}

// Roots and deflated values merged into one ascending sequence (ties: roots first).
void SecularStep::order_output(const arma::vec& ds) {
  const arma::uword n_roots = tau_.n_elem;
  const arma::uword n_out = n_roots + deflated_.size();
  values_.set_size(n_out);
  out_root_.assign(n_out, -1);
  out_pos_.assign(n_out, 0);
  arma::vec all(n_out);
  for (arma::uword i = 0; i < n_roots; ++i) {
    all(i) = ds(kept_[origin_(i)]) + tau_(i);
  }
  for (arma::uword k = 0; k < deflated_.size(); ++k) all(n_roots + k) = ds(deflated_[k]);
  const arma::uvec idx = arma::stable_sort_index(all);
  for (arma::uword o = 0; o < n_out; ++o) {
    const arma::uword src = idx(o);
    values_(o) = all(src);
    if (src < n_roots) {
      out_root_[o] = static_cast<long>(src);
    } else {
      out_pos_[o] = deflated_[src - n_roots];
    }
  }
}

void SecularStep::apply_t(const double* x, double* y) const {
  double* xs = work_.memptr();
  const arma::uword* order = order_.memptr();
  for (arma::uword p = 0; p < m_; ++p) xs[p] = x[order[p]];
  for (const Rotation& r : rotations_) {
    const double xi = xs[r.i];
    const double xj = xs[r.j];
    xs[r.i] = r.c * xi - r.s * xj;
    xs[r.j] = r.s * xi + r.c * xj;
  }
  const arma::uword n = kept_.size();
  double* xk = work_k_.memptr();
  for (arma::uword k = 0; k < n; ++k) xk[k] = xs[kept_[k]];
  const arma::uword n_out = values_.n_elem;
  for (arma::uword o = 0; o < n_out; ++o) {
    const long root = out_root_[o];
    if (root < 0) {
      y[o] = xs[out_pos_[o]];
      continue;
    }
    const double* col = vectors_.colptr(static_cast<arma::uword>(root));
    pair_t s = {0.0, 0.0};
    arma::uword k = 0;
    for (; k + 1 < n; k += 2) s += load_pair(col + k) * load_pair(xk + k);
    double s0 = s[0];
    if (k < n) s0 += col[k] * xk[k];
    y[o] = s0 + s[1];
  }
}

void SecularStep::apply(const double* y, double* x) const {
  double* xs = work_.memptr();
  std::fill(xs, xs + m_, 0.0);
  const arma::uword n = kept_.size();
  double* xk = work_k_.memptr();
  std::fill(xk, xk + n, 0.0);
  const arma::uword n_out = values_.n_elem;
  for (arma::uword o = 0; o < n_out; ++o) {
    const long root = out_root_[o];
    if (root < 0) {
      xs[out_pos_[o]] = y[o];
      continue;
    }
    const double* col = vectors_.colptr(static_cast<arma::uword>(root));
    const double yo = y[o];
    for (arma::uword k = 0; k < n; ++k) xk[k] += col[k] * yo;
  }
  for (arma::uword k = 0; k < n; ++k) xs[kept_[k]] = xk[k];
  for (auto r = rotations_.rbegin(); r != rotations_.rend(); ++r) {
    const double yi = xs[r->i];
    const double yj = xs[r->j];
    xs[r->i] = r->c * yi + r->s * yj;
    xs[r->j] = -r->s * yi + r->c * yj;
  }
  const arma::uword* order = order_.memptr();
  for (arma::uword p = 0; p < m_; ++p) x[order[p]] = xs[p];
}
