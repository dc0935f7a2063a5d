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

void helmert_factor(const arma::vec& w, double v, HelmertFactor& f) {
  const arma::uword n = w.n_elem;
  const arma::uword m = n - 1;
  f.diag.set_size(m);
  f.beta.set_size(m);
  f.q.set_size(m);
  // P(i, i) = c_i^2 w_i + s_i^2 T_{i+1} + 1/v and, for i < j, P(i, j) = p_i q_j with
  // p_i = -s_i and q_j = c_j w_j - s_j T_{j+1}, where T_j is the tail sum of w from j.
  // The tail sums run backwards; the factor runs forwards.
  arma::vec tail(n + 1);
  tail(n) = 0.0;
  for (arma::uword k = n; k-- > 0;) tail(k) = tail(k + 1) + w(k);
  const double prior_prec = 1.0 / v;
  // Cholesky of diagonal plus semiseparable: with S_i = sum_{k<i} beta_k^2,
  //   R(i, i)^2 = P(i, i) - q_i^2 S_i,  beta_i = (p_i - q_i S_i) / R(i, i),
  // and R(i, j) = beta_i q_j keeps the shape of P's upper triangle.
  double s_sum = 0.0;
  for (arma::uword i = 0; i < m; ++i) {
    double c;
    double s;
    helmert_row(n, i, c, s);
    const double qi = c * w(i) - s * tail(i + 1);
    const double pii = c * c * w(i) + s * s * tail(i + 1) + prior_prec;
    const double rii = std::sqrt(pii - qi * qi * s_sum);
    const double bi = (-s - qi * s_sum) / rii;
    f.diag(i) = rii;
    f.beta(i) = bi;
    f.q(i) = qi;
    s_sum += bi * bi;
  }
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
