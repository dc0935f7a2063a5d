#include "common/helmert_solve.h"

#include <cmath>

namespace {

// Row i of H (i = 0 ... n - 2): c_i on the diagonal, -s_i to its right, 0 to its left,
// with d = n - i - 1, c_i = d / sqrt(d (d + 1)) and s_i = 1 / sqrt(d (d + 1)).
inline void helmert_row(arma::uword n, arma::uword i, double& c, double& s) {
  const double d = static_cast<double>(n - i - 1);
  const double a = std::sqrt(d * (d + 1.0));
  c = d / a;
  s = 1.0 / a;
}

}  // namespace

bool helmert_draw_is_safe(const arma::vec& w, double v) {
  if (!(v > 0.0) || !std::isfinite(v)) return false;
  double w_max = 0.0;
  for (arma::uword k = 0; k < w.n_elem; ++k) {
    const double x = w(k);
    if (!(x >= 0.0) || !std::isfinite(x)) return false;
    if (x > w_max) w_max = x;
  }
  return v * w_max <= 1e12;
}

namespace {

// Cholesky of diagonal plus semiseparable, P(i, i) = diag_i and P(i, j) = p_i q_j (i < j):
// with S_i = sum_{k<i} beta_k^2,
//   R(i, i)^2 = P(i, i) - q_i^2 S_i,  beta_i = (p_i - q_i S_i) / R(i, i),
// and R(i, j) = beta_i q_j keeps the shape of P's upper triangle. The tail sums of w run
// backwards; the factor runs forwards. In H diag(w) H' + I / v, with T_j the tail sum of w
// from j: P(i, i) = c_i^2 w_i + s_i^2 T_{i+1} + 1/v, p_i = -s_i, q_j = c_j w_j - s_j T_{j+1};
// a border of precision p00 subtracts q_i^2 / p00 from the diagonal and q_i / p00 from p_i.
void semiseparable_factor(const arma::vec& w, double v, double inv_border, HelmertFactor& f) {
  const arma::uword n = w.n_elem;
  const arma::uword m = n - 1;
  f.diag.set_size(m);
  f.beta.set_size(m);
  f.q.set_size(m);
  arma::vec tail(n + 1);
  tail(n) = 0.0;
  for (arma::uword k = n; k-- > 0;) tail(k) = tail(k + 1) + w(k);
  const double prior_prec = 1.0 / v;
  double s_sum = 0.0;
  for (arma::uword i = 0; i < m; ++i) {
    double c;
    double s;
    helmert_row(n, i, c, s);
    const double qi = c * w(i) - s * tail(i + 1);
    const double pii = c * c * w(i) + s * s * tail(i + 1) + prior_prec - qi * qi * inv_border;
    const double p = -s - qi * inv_border;
    const double rii = std::sqrt(pii - qi * qi * s_sum);
    const double bi = (p - qi * s_sum) / rii;
    f.diag(i) = rii;
    f.beta(i) = bi;
    f.q(i) = qi;
    s_sum += bi * bi;
  }
}

}  // namespace

void helmert_factor(const arma::vec& w, double v, HelmertFactor& f) {
  semiseparable_factor(w, v, 0.0, f);
}

void bordered_factor(const arma::vec& w, double v, double p00, BorderedFactor& f) {
  f.r00 = std::sqrt(p00);
  semiseparable_factor(w, v, 1.0 / p00, f.schur);
}

// R' theta = b: theta_0 = b_0 / r00, then R_S' x = b_d - (q / r00) theta_0.
void bordered_solve_lower(const BorderedFactor& f, arma::vec& theta) {
  const arma::uword m = f.schur.diag.n_elem;
  theta(0) /= f.r00;
  const double t0 = theta(0) / f.r00;
  arma::vec rest(theta.memptr() + 1, m, false, true);
  for (arma::uword k = 0; k < m; ++k) rest(k) -= f.schur.q(k) * t0;
  helmert_solve_lower(f.schur, rest);
}

// R theta = y: x_d = R_S^-1 y_d, then theta_0 = (y_0 - q' x_d / r00) / r00.
void bordered_solve_upper(const BorderedFactor& f, arma::vec& theta) {
  const arma::uword m = f.schur.diag.n_elem;
  arma::vec rest(theta.memptr() + 1, m, false, true);
  helmert_solve_upper(f.schur, rest);
  double dot = 0.0;
  for (arma::uword k = 0; k < m; ++k) dot += f.schur.q(k) * rest(k);
  theta(0) = (theta(0) - dot / f.r00) / f.r00;
}

void helmert_solve_lower(const HelmertFactor& f, arma::vec& y) {
  // (R' y)_j = R(j, j) y_j + q_j sum_{i<j} beta_i y_i.
  const arma::uword m = f.diag.n_elem;
  double acc = 0.0;
  for (arma::uword j = 0; j < m; ++j) {
    y(j) = (y(j) - f.q(j) * acc) / f.diag(j);
    acc += f.beta(j) * y(j);
  }
}

void helmert_solve_upper(const HelmertFactor& f, arma::vec& y) {
  // (R x)_i = R(i, i) x_i + beta_i sum_{j>i} q_j x_j.
  const arma::uword m = f.diag.n_elem;
  double acc = 0.0;
  for (arma::uword i = m; i-- > 0;) {
    y(i) = (y(i) - f.beta(i) * acc) / f.diag(i);
    acc += f.q(i) * y(i);
  }
}

void helmert_apply(const arma::vec& t, arma::vec& out) {
  const arma::uword n = t.n_elem;
  out.set_size(n - 1);
  double tail = 0.0;  // sum of t_k for k > i
  for (arma::uword i = n - 1; i-- > 0;) {
    tail += t(i + 1);
    double c;
    double s;
    helmert_row(n, i, c, s);
    out(i) = c * t(i) - s * tail;
  }
}

void helmert_apply_t(const arma::vec& theta, arma::vec& out) {
  const arma::uword n = theta.n_elem + 1;
  out.set_size(n);
  double head = 0.0;  // sum of s_i theta_i for i < k
  for (arma::uword k = 0; k < n; ++k) {
    double value = 0.0 - head;  // +0 for n = 1, like an empty product
    if (k + 1 < n) {
      double c;
      double s;
      helmert_row(n, k, c, s);
      value += c * theta(k);
      head += s * theta(k);
    }
    out(k) = value;
  }
}

void helmert_draw(const arma::vec& w, const arma::vec& t, double v, arma::vec& x) {
  const arma::uword n = w.n_elem;
  const arma::uword m = n - 1;
  HelmertFactor f;
  helmert_factor(w, v, f);
  arma::vec mean;
  helmert_apply(t, mean);
  helmert_solve_lower(f, mean);
  helmert_solve_upper(f, mean);
  arma::vec z(m);
  for (arma::uword k = 0; k < m; ++k) z(k) = ::norm_rand();
  helmert_solve_upper(f, z);
  z += mean;
  helmert_apply_t(z, x);
}
